// Loading a ~100 MB F32 weight file: LoadSafetensors against the safetensors package loading the same
// file into numpy. The Python side times its own loads (no interpreter start-up in the figures) and
// each of its measured loads becomes one manually timed iteration.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../common/faldera_bench_files.h"
#include "../common/ratio_report.h"
#include "faldera/safetensors.h"

namespace {

constexpr int kMegabytes = 100;
constexpr int kLoads = 10;

std::string Python(const std::string& arguments) {
  return std::string("\"") + VARNIX_PYTHON_EXECUTABLE + "\" \"" + VARNIX_SOURCE_DIR +
         "/bench/faldera/safetensors_numpy_load.py\" " + arguments;
}

const std::filesystem::path& WeightFile() {
  static const std::filesystem::path file = [] {
    auto path = varnix::bench::BenchScratch() / "weights.safetensors";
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
  const auto durations_file = varnix::bench::BenchScratch() / "python-durations.txt";
  varnix::bench::TimeScriptPasses(
      state,
      Python("time \"" + file.string() + "\" " + std::to_string(kLoads) + " \"" + durations_file.string() + "\""),
      durations_file, "the safetensors package could not load the file");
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
  varnix::bench::RemoveBenchScratch();
  return status;
}
