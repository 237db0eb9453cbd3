// Cost of one TransientBufferArena::Allocate against the cudaMalloc + cudaFree pair it replaces, on the
// host device backend. Stages are rewound with Reset every 4096 allocations, as a forward pass does
// after its few dozen; the Reset is part of the measured cost.
#include <cstdint>

#include "../common/ratio_report.h"
#include "include/gpu/gpu_device_memory.h"
#include "log/log.h"

namespace {

using Arena = varnix::TransientBufferArena<varnix::cuda::CudaSlabBackend>;

constexpr uint64_t kBlockBytes = 4096;
constexpr int kAllocationsPerStage = 4096;

// range(0): slabs the arena holds; all but the last are full, so each Allocate walks past them.
void BM_ArenaAllocate(benchmark::State& state) {
  Arena arena;
  const auto full_slabs = static_cast<int>(state.range(0)) - 1;
  for (int i = 0; i < full_slabs; ++i) arena.Allocate(uint64_t{16} << 20, 256);
  // The open slab: big enough for a whole stage.
  arena.Allocate(uint64_t{64} << 20, 256);
  arena.Reset();
  for (int i = 0; i < full_slabs; ++i) arena.Allocate(uint64_t{16} << 20, 256);

  int in_stage = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(arena.Allocate(kBlockBytes, 256));
    if (++in_stage == kAllocationsPerStage) {
      // Refill the full slabs (first fit puts each 16 MiB block back into one of them).
      arena.Reset();
      for (int i = 0; i < full_slabs; ++i) arena.Allocate(uint64_t{16} << 20, 256);
      in_stage = 0;
    }
  }
  if (arena.slab_count() != static_cast<uint64_t>(full_slabs) + 1) state.SkipWithError("the arena grew");
  state.SetItemsProcessed(state.iterations());
}

void BM_CudaMallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* block = nullptr;
    if (cudaMalloc(&block, kBlockBytes) != cudaSuccess) {
      state.SkipWithError("cudaMalloc failed");
      break;
    }
    benchmark::DoNotOptimize(block);
    static_cast<void>(cudaFree(block));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ArenaAllocate)->ArgName("slabs")->Arg(1)->Arg(4);
BENCHMARK(BM_CudaMallocFree);

}  // namespace

int main(int argc, char** argv) {
  // The setup's growth lines are not what is measured.
  varnix::log::SetEnabled(varnix::log::Category::GpuPool, varnix::log::Level::Info, false);
  return varnix::bench::RunWithRatios(
      argc, argv,
      {{"Allocate, arena with 1 slab / cudaMalloc+cudaFree", "BM_ArenaAllocate/slabs:1", "BM_CudaMallocFree"},
       {"Allocate, arena with 4 slabs / cudaMalloc+cudaFree", "BM_ArenaAllocate/slabs:4", "BM_CudaMallocFree"}});
}
