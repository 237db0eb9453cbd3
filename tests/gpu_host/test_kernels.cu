// Kernels written in CUDA C++ that exercise the block scheduler: shared memory, barriers, warp
// collectives and atomics.
#include "gpu_host/test_kernels.h"

namespace varnix::gpu_host_test {
namespace {

constexpr unsigned kFullMask = 0xffffffffu;

__global__ void SharedStagingKernel(const int* in, int* out) {
  __shared__ int staged[256];
  extern __shared__ __align__(16) int mirrored[];
  const int t = threadIdx.x;
  const int n = blockDim.x;
  const int base = blockIdx.x * n;
  staged[t] = in[base + t];
  __syncthreads();
  mirrored[t] = staged[n - 1 - t];
  __syncthreads();
  out[base + t] = 2 * mirrored[t] + staged[(t + 1) % n] + static_cast<int>(blockIdx.x);
}

__global__ void WarpReductionsKernel(const int* in, int n, int* xor_sums, int* down_sums, int* block_sums) {
  __shared__ int warp_totals[32];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int lane = threadIdx.x % 32;
  const int warp = i / 32;
  const int value = i < n ? in[i] : 0;
  int butterfly = value;
#pragma unroll
  for (int offset = 16; offset > 0; offset /= 2) butterfly += __shfl_xor_sync(kFullMask, butterfly, offset);
  int down = value;
  for (int offset = 16; offset > 0; offset /= 2) down += __shfl_down_sync(kFullMask, down, offset);
  if (lane == 0) {
    down_sums[warp] = down;
    warp_totals[threadIdx.x / 32] = down;
  }
  if (lane == 7) xor_sums[warp] = butterfly;
  __syncthreads();
  if (threadIdx.x == 0) {
    int total = 0;
    for (int w = 0; w < static_cast<int>(blockDim.x) / 32; ++w) total += warp_totals[w];
    block_sums[blockIdx.x] = total;
  }
}

__global__ void ShuffleKernel(int kind, int argument, int width, int* out) {
  const int value = 100 + static_cast<int>(threadIdx.x);
  int result = 0;
  switch (kind) {
    case 0: result = __shfl_sync(kFullMask, value, argument, width); break;
    case 1: result = __shfl_up_sync(kFullMask, value, static_cast<unsigned>(argument), width); break;
    case 2: result = __shfl_down_sync(kFullMask, value, static_cast<unsigned>(argument), width); break;
    default: result = __shfl_xor_sync(kFullMask, value, argument, width); break;
  }
  out[threadIdx.x] = result;
}

__global__ void VotesKernel(int* out) {
  const int t = threadIdx.x;
  const int lane = t % 32;
  const unsigned ballot = __ballot_sync(kFullMask, lane % 3 == 0);
  const int any = __any_sync(kFullMask, lane == 31);
  const int all = __all_sync(kFullMask, lane < 32);
  const int not_all = __all_sync(kFullMask, lane < 31);
  if (t == 0) {
    out[0] = static_cast<int>(ballot);
    out[1] = any;
    out[2] = all;
    out[3] = not_all;
  }
  const int odd = __syncthreads_count(t % 2);
  const int every = __syncthreads_and(t < 64);
  const int last = __syncthreads_or(t == 63);
  if (t == 0) {
    out[4] = odd;
    out[5] = every;
    out[6] = last;
  }
}

__global__ void AtomicsKernel(AtomicResults* results, int* slots) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  atomicAdd(&results->count, 1);
  atomicMin(&results->minimum, -i);
  atomicMax(&results->maximum, static_cast<unsigned>(i));
  atomicAdd(&results->float_sum, 0.5f);
  atomicAdd(&results->wide_sum, static_cast<unsigned long long>(i));
  if (atomicCAS(&slots[i % 64], 0, i + 1) == 0) atomicAdd(&results->claims, 1);
}

__global__ void EarlyExitKernel(int* out, int first, int end) {
  __shared__ int staged[64];
  const int t = threadIdx.x;
  if (t < first || t >= end) return;
  staged[t] = t;
  __syncthreads();
  const int next = t + 1 < end ? t + 1 : first;
  out[t] = staged[next] + 1;
  __syncthreads();
  out[t] += 1000;
}

__global__ void IntrinsicsKernel(const float* in, int n, float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float x = __ldg(in + i);
  float* r = out + i * kIntrinsicResults;
  r[0] = __saturatef(x);
  r[1] = __fmaf_rn(x, 3.0f, 1.0f);
  r[2] = rsqrtf(fabsf(x) + 1.0f);
  r[3] = __log2f(fabsf(x) + 1.0f);
  r[4] = exp2f(x);
  r[5] = static_cast<float>(__float2int_rn(10.0f * x));
  r[6] = __int_as_float(__float_as_int(x));
  r[7] = static_cast<float>(__popc(__float_as_uint(x)));
}

__global__ void EmptyKernel() {}

__global__ void ScaleKernel(const float* in, float* out, int n, float factor) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i] * factor;
}

__global__ void BarrierAgainstShuffleKernel() {
  if (threadIdx.x < 16) {
    __shfl_xor_sync(kFullMask, 1, 1);
  } else {
    __syncthreads();
  }
}

__global__ void ShuffleWithExitedLanesKernel() {
  if (threadIdx.x >= 16) return;
  __shfl_xor_sync(kFullMask, 1, 1);
}

__global__ void SharedOverreadKernel(float* out, int floats) {
  extern __shared__ __align__(16) float staged[];
  staged[threadIdx.x] = 1.0f;
  out[0] = staged[floats];
}

}  // namespace

cudaError_t LaunchSharedStaging(const int* in, int* out, int blocks, int threads) {
  return gpu::launch(SharedStagingKernel, blocks, threads, sizeof(int) * threads, nullptr, in, out);
}

cudaError_t LaunchWarpReductions(const int* in, int n, int* xor_sums, int* down_sums, int* block_sums,
                                 int threads_per_block) {
  const int blocks = (n + threads_per_block - 1) / threads_per_block;
  return gpu::launch(WarpReductionsKernel, blocks, threads_per_block, 0, nullptr, in, n, xor_sums, down_sums,
                     block_sums);
}

cudaError_t LaunchShuffle(ShuffleKind kind, int argument, int width, int* out) {
  return gpu::launch(ShuffleKernel, 1, 32, 0, nullptr, static_cast<int>(kind), argument, width, out);
}

cudaError_t LaunchVotes(int* out) { return gpu::launch(VotesKernel, 1, 64, 0, nullptr, out); }

cudaError_t LaunchAtomics(AtomicResults* results, int* slots, int blocks, int threads) {
  return gpu::launch(AtomicsKernel, blocks, threads, 0, nullptr, results, slots);
}

cudaError_t LaunchEarlyExit(int* out, int first, int end) {
  return gpu::launch(EarlyExitKernel, 1, 64, 0, nullptr, out, first, end);
}

cudaError_t LaunchIntrinsics(const float* in, int n, float* out) {
  return gpu::launch(IntrinsicsKernel, (n + 63) / 64, 64, 0, nullptr, in, n, out);
}

cudaError_t LaunchEmpty(dim3 grid, dim3 block) { return gpu::launch(EmptyKernel, grid, block, 0, nullptr); }

cudaError_t LaunchScale(const float* in, float* out, int n, float factor, cudaStream_t stream) {
  return gpu::launch(ScaleKernel, (n + 127) / 128, 128, 0, stream, in, out, n, factor);
}

cudaError_t LaunchBarrierAgainstShuffle() { return gpu::launch(BarrierAgainstShuffleKernel, 1, 32, 0, nullptr); }

cudaError_t LaunchShuffleWithExitedLanes() { return gpu::launch(ShuffleWithExitedLanesKernel, 1, 32, 0, nullptr); }

cudaError_t LaunchSharedOverread(float* out, int floats) {
  return gpu::launch(SharedOverreadKernel, 1, 1, sizeof(float) * floats, nullptr, out, floats);
}

}  // namespace varnix::gpu_host_test
