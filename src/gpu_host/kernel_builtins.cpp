// The built-in variables and the barrier and warp entry points that kernels in any library call.
#include "gpu_host/block_runner.h"
#include "gpu_host/kernel_language.h"

// Definitions of the index variables that kernels read; `constinit` with empty braces zeroes them
// at load, so they hold zeros until a scheduler writes them.
thread_local constinit uint3 threadIdx VARNIX_GPU_HOST_TLS{};
thread_local constinit uint3 blockIdx VARNIX_GPU_HOST_TLS{};
thread_local constinit dim3 blockDim VARNIX_GPU_HOST_TLS{};
thread_local constinit dim3 gridDim VARNIX_GPU_HOST_TLS{};

namespace varnix::gpu_host::detail {

// A plain barrier votes with predicate 0 and discards the vote.
void SyncThreads() { BlockRunner::Current().Barrier(0); }

BarrierVote SyncThreadsVote(int predicate) { return BlockRunner::Current().Barrier(predicate); }

// Takes the warp-collective path with no value and width 32, so lanes meet here as they do in a
// shuffle.
void SyncWarp(unsigned mask) { BlockRunner::Current().WarpCollective(Collective::SyncWarp, mask, 0, 0, 32); }

unsigned long long Shuffle(Collective shuffle, unsigned mask, unsigned long long bits, int lane, int width) {
  return BlockRunner::Current().WarpCollective(shuffle, mask, bits, lane, width);
}

unsigned Ballot(unsigned mask, int predicate) {
  // The predicate is normalised to 0 or 1 as this lane's bits, and the 64-bit result is narrowed
  // to 32 bits.
  return static_cast<unsigned>(BlockRunner::Current().WarpCollective(Collective::Ballot, mask, predicate != 0, 0, 32));
}

unsigned ActiveMask() { return BlockRunner::Current().ActiveMask(); }

void* DynamicSharedMemory() { return BlockRunner::Current().DynamicShared(); }

}  // namespace varnix::gpu_host::detail
