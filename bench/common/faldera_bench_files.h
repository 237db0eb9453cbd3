// What the model library's and the demosaic benchmarks share: a scratch folder for the run, random
// weight files of both networks in it (written by tests/faldera/faldera_reference.py; the values do not
// change the work), reference passes timed by a script of their own (no interpreter start-up in the
// figures), and the network's forward pass in JAX/XLA on the CPU (bench/faldera/faldera_jax_forward.py in
// training/.venv, made by training/setup.sh). For benchmark programs that define
// VARNIX_PYTHON_EXECUTABLE and VARNIX_SOURCE_DIR.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace varnix::bench {

// Created on first use; RemoveBenchScratch() at the end of main removes it.
inline const std::filesystem::path& BenchScratch() {
  static const std::filesystem::path dir = [] {
    std::random_device random;
    auto path = std::filesystem::temp_directory_path() / ("varnix-demosaic-bench-" + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

inline void RemoveBenchScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(BenchScratch(), ignored);
}

// "bayer.safetensors" and "xtrans.safetensors", written on first use; exits when the script fails.
inline const std::filesystem::path& RandomWeightDirectory() {
  static const bool written = [] {
    const std::string command = std::string("\"") + VARNIX_PYTHON_EXECUTABLE + "\" \"" + VARNIX_SOURCE_DIR +
                                "/tests/faldera/faldera_reference.py\" \"" + BenchScratch().string() + "\" > /dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "could not write the weight files: %s\n", command.c_str());
      std::exit(1);
    }
    return true;
  }();
  static_cast<void>(written);
  return BenchScratch();
}

// Runs `command`, which writes the seconds of each of its passes to `durations_file`, one per line; each
// becomes one manually timed iteration. Skips the benchmark with `failure` when none is written.
inline void TimeScriptPasses(benchmark::State& state, const std::string& command,
                             const std::filesystem::path& durations_file, const char* failure) {
  std::vector<double> durations;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(durations_file);
    for (double seconds; in >> seconds;) durations.push_back(seconds);
  }
  if (durations.empty()) {
    state.SkipWithError(failure);
    return;
  }
  size_t next = 0;
  for (auto _ : state) state.SetIterationTime(durations[next++ % durations.size()]);
}

// Times `passes` compiled JAX passes of `variant` ("bayer", "xtrans") over a random input of `size`
// ("1086" or "4000x6000"), one iteration each; skips the benchmark when JAX is not there or fails.
inline void TimeJaxForward(benchmark::State& state, const std::string& variant, const std::string& size, int passes) {
  const std::filesystem::path python =
      std::filesystem::path(VARNIX_SOURCE_DIR) / "training" / ".venv" / "bin" / "python";
  if (!std::filesystem::exists(python)) {
    state.SkipWithError("no JAX here: run bash training/setup.sh");
    return;
  }
  const std::filesystem::path durations_file = BenchScratch() / ("jax-" + variant + "-" + size + ".txt");
  std::ostringstream command;
  command << '"' << python.string() << "\" \"" << VARNIX_SOURCE_DIR << "/bench/faldera/faldera_jax_forward.py\" \""
          << (RandomWeightDirectory() / (variant + ".safetensors")).string() << "\" " << variant << ' ' << size << ' '
          << passes << " \"" << durations_file.string() << '"';
  TimeScriptPasses(state, command.str(), durations_file, "the JAX forward pass did not run");
}

}  // namespace varnix::bench
