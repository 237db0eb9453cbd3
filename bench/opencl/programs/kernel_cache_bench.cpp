// Kernel cache hit against creating the kernel each time and against one locked map shared by all
// threads; API counter notes with counting off against counting on.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "../../common/ratio_report.h"
#include "opencl/context/devicore.h"
#include "opencl/context/opencl_api_counters.h"
#include "opencl/programs/kilnworks.h"
#include "opencl/programs/opencl_kernel_cache.h"

namespace {

// kKernel must match the function name in the source that RegisterBenchProgram writes.
constexpr const char* kProgram = "bench_program";
constexpr const char* kKernel = "scale_values";

// The source goes to a file in the temporary directory, overwritten on every run, and is
// registered under kProgram before any benchmark asks for it.
void RegisterBenchProgram() {
  const std::filesystem::path source = std::filesystem::temp_directory_path() / "varnix_kernel_cache_bench.cl";
  std::ofstream(source) << "__kernel void scale_values(__global float* d, float s) { d[get_global_id(0)] *= s; }\n";
  varnix::Kilnworks::Instance().RegisterProgram({kProgram, {source}, "", false});
}

void BM_KernelCacheHit(benchmark::State& state) {
  varnix::OpenClKernelCache& cache = varnix::OpenClKernelCache::Instance();
  // The first lookup, outside the loop, fills the cache so the loop times only hits.
  cache.GetKernel(kProgram, kKernel);
  for (auto _ : state) benchmark::DoNotOptimize(cache.GetKernel(kProgram, kKernel));
}

void BM_CreateKernelEachTime(benchmark::State& state) {
  cl_program program = varnix::Kilnworks::Instance().GetProgram(kProgram);
  for (auto _ : state) {
    // No error code is requested; each iteration pays for both creating and releasing the kernel.
    cl_kernel kernel = clCreateKernel(program, kKernel, nullptr);
    benchmark::DoNotOptimize(kernel);
    clReleaseKernel(kernel);
  }
}

void BM_LockedSharedMapLookup(benchmark::State& state) {
  // Function-local statics model one map shared by all threads; the entry is preloaded so every
  // find hits, and with one benchmark thread the lock is never contended.
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, cl_kernel> kernels{{{kProgram, kKernel}, nullptr}};
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(kernels.find({kProgram, kKernel}));
  }
}

void BM_NoteCountingOff(benchmark::State& state) {
  // The two note benchmarks differ only in the flag given to the counter scope, which lasts for
  // the whole loop.
  varnix::OpenClApiCounterScope off(false);
  for (auto _ : state) varnix::NoteOpenClEnqueueNdRange();
}

void BM_NoteCountingOn(benchmark::State& state) {
  varnix::OpenClApiCounterScope on(true);
  for (auto _ : state) varnix::NoteOpenClEnqueueNdRange();
}

BENCHMARK(BM_KernelCacheHit);
BENCHMARK(BM_CreateKernelEachTime);
BENCHMARK(BM_LockedSharedMapLookup);
BENCHMARK(BM_NoteCountingOff);
BENCHMARK(BM_NoteCountingOn);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VARNIX_OPENCL_DEVICE", "pthread", 0);  // PoCL has no GPU for the automatic choice
  // The device is set up and the program registered before RunWithRatios, since every kernel
  // benchmark looks the program up by name.
  varnix::Devicore::Instance().Initialize({});
  RegisterBenchProgram();
  return varnix::bench::RunWithRatios(
      argc, argv,
      {{"kernel lookup, cache hit / clCreateKernel", "BM_KernelCacheHit", "BM_CreateKernelEachTime"},
       {"kernel lookup, cache hit / locked shared map", "BM_KernelCacheHit", "BM_LockedSharedMapLookup"},
       {"counter note, off / on", "BM_NoteCountingOff", "BM_NoteCountingOn"}});
}
