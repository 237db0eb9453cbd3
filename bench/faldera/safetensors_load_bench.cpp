// Loading a ~100 MB F32 weight file: LoadSafetensors against the safetensors package loading the same
// file into numpy. The Python side times its own loads (no interpreter start-up in the figures) and
// each of its measured loads becomes one manually timed iteration.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../common/ratio_report.h"
#include "faldera/safetensors.h"

namespace {

constexpr int kMegabytes = 100;
constexpr int kLoads = 10;

const std::filesystem::path& Scratch() {
  static const std::filesystem::path dir = [] {
    std::random_device random;
    auto path = std::filesystem::temp_directory_path() / ("varnix-load-bench-" + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

std::string Python(const std::string& arguments) {
  return std::string("\"") + VARNIX_PYTHON_EXECUTABLE + "\" \"" + VARNIX_SOURCE_DIR +
         "/bench/faldera/safetensors_numpy_load.py\" " + arguments;
}

const std::filesystem::path& WeightFile() {
  static const std::filesystem::path file = [] {
    auto path = Scratch() / "weights.safetensors";
    if (std::system(Python("write \"" + path.string() + "\" " + std::to_string(kMegabytes)).c_str()) != 0) {
      std::fprintf(stderr, "could not write the benchmark file with the safetensors package\n");
      std::exit(1);
    }
    return path;
  }();
  return file;
}

void BM_LoadSafetensors(benchmark::State& state) {
  const auto& file = WeightFile();
  varnix::nn::LoadSafetensors(file);  // warm the page cache as the reference does
  for (auto _ : state) {
    auto map = varnix::nn::LoadSafetensors(file);
    benchmark::DoNotOptimize(map.tensors.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(file)));
}

void BM_PythonSafetensorsNumpy(benchmark::State& state) {
  const auto& file = WeightFile();
  const auto durations_file = Scratch() / "python-durations.txt";
  const std::string command = Python("time \"" + file.string() + "\" " + std::to_string(kLoads) + " \"" +
                                     durations_file.string() + "\"");
  if (std::system(command.c_str()) != 0) {
    state.SkipWithError("the safetensors package could not load the file");
    return;
  }
  std::vector<double> durations;
  std::ifstream in(durations_file);
  for (double seconds; in >> seconds;) durations.push_back(seconds);
  if (durations.empty()) {
    state.SkipWithError("no durations from the safetensors package");
    return;
  }
  size_t next = 0;
  for (auto _ : state) state.SetIterationTime(durations[next++ % durations.size()]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(file)));
}

BENCHMARK(BM_LoadSafetensors)->Iterations(kLoads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonSafetensorsNumpy)->Iterations(kLoads)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int status = varnix::bench::RunWithRatios(
      argc, argv,
      {{"load 100 MB F32 file, LoadSafetensors / safetensors+numpy", "BM_LoadSafetensors/iterations:10/real_time",
        "BM_PythonSafetensorsNumpy/iterations:10/manual_time"}});
  std::error_code ignored;
  std::filesystem::remove_all(Scratch(), ignored);
  return status;
}
