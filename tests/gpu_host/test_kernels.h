// Host-side launchers of the test kernels. The kernels live in their own shared library, so the tests
// also prove that kernels outside the runtime library see the scheduler's index variables.
#pragma once

#include <cstddef>

#include "gpuhosttestkernels_export.h"
#include "include/gpu/cuda_portability.h"

namespace varnix::gpu_host_test {

// out[i] for block b, thread t of `threads`: built from the block's own in[] through static and
// dynamic shared memory: 2 * in[b*threads + threads-1-t] + in[b*threads + (t+1) % threads] + b.
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchSharedStaging(const int* in, int* out, int blocks, int threads);

// Per warp of 32 consecutive values: the warp's sum by an xor butterfly (every lane) and by a
// shift-down reduction (lane 0), written to xor_sums[warp] and down_sums[warp]; the block's total
// through shared memory and __syncthreads to block_sums[block].
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchWarpReductions(const int* in, int n, int* xor_sums, int* down_sums,
                                                             int* block_sums, int threads_per_block);

enum class ShuffleKind { Index, Up, Down, Xor };
// One warp: out[lane] = the shuffle of the value 100 + lane with the given argument and width.
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchShuffle(ShuffleKind kind, int argument, int width, int* out);

// One block of 64 threads: out[0] = __ballot_sync(lane % 3 == 0) of warp 0, out[1] = __any_sync(lane == 31),
// out[2] = __all_sync(lane < 32), out[3] = __all_sync(lane < 31), out[4] = __syncthreads_count(odd),
// out[5] = __syncthreads_and(thread < 64), out[6] = __syncthreads_or(thread == 63).
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchVotes(int* out);

struct AtomicResults {
  int count;
  int minimum;
  unsigned int maximum;
  float float_sum;
  unsigned long long wide_sum;
  int claims;
};
// Every thread of blocks x threads updates `results`; slots[64] are claimed with atomicCAS.
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchAtomics(AtomicResults* results, int* slots, int blocks, int threads);

// 64 threads; threads below `first` and from `end` on return at once. The others stage their index in
// shared memory, meet at a barrier and write out[t] = neighbour + 1 (the next participant, cyclically),
// then meet at a second barrier and add 1000.
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchEarlyExit(int* out, int first, int end);

inline constexpr int kIntrinsicResults = 8;
// For each in[i], kIntrinsicResults values: __saturatef(x), __fmaf_rn(x, 3, 1), rsqrtf(|x| + 1),
// __log2f(|x| + 1), exp2f(x), __float2int_rn(10 x), __int_as_float(__float_as_int(x)),
// __popc(__float_as_uint(x)).
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchIntrinsics(const float* in, int n, float* out);

// A kernel that does nothing, for launch overhead.
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchEmpty(dim3 grid, dim3 block);

// out[i] = in[i] * factor, one thread per element (used to observe flush-to-zero).
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchScale(const float* in, float* out, int n, float factor,
                                                    cudaStream_t stream = nullptr);

// Lanes 0-15 of a warp wait in a full-warp shuffle while lanes 16-31 wait in __syncthreads.
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchBarrierAgainstShuffle();
// Lanes 16-31 exit; lanes 0-15 shuffle with the full-warp mask.
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchShuffleWithExitedLanes();
// Reads one float past the dynamic shared memory it asked for.
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchSharedOverread(float* out, int floats);

}  // namespace varnix::gpu_host_test
