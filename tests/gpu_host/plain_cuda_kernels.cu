// Kernels in plain CUDA C++: dynamic shared memory as `extern __shared__` (in a kernel and at file
// scope), static shared memory, barriers, a warp shuffle and atomics.
#include <cuda_runtime.h>

#include "gpu_host/plain_cuda_kernels.h"

extern __shared__ int histogram_bins[];

namespace varnix::gpu_host_test {
namespace {

__global__ void PlainBlockSumKernel(const float* in, int n, float* block_sums, float* total) {
  extern __shared__ float staged[];
  __shared__ float warp_sums[32];
  const int t = static_cast<int>(threadIdx.x);
  const int i = static_cast<int>(blockIdx.x * blockDim.x) + t;
  staged[t] = i < n ? in[i] : 0.0f;
  __syncthreads();
  // Each thread takes another thread's value, so the barrier above is needed.
  float v = staged[blockDim.x - 1 - t];
  for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_xor_sync(0xffffffffu, v, offset);
  if ((t & 31) == 0) warp_sums[t >> 5] = v;
  __syncthreads();
  if (t == 0) {
    float sum = 0.0f;
    for (int w = 0; w < static_cast<int>(blockDim.x) / 32; ++w) sum += warp_sums[w];
    block_sums[blockIdx.x] = sum;
    atomicAdd(total, sum);
  }
}

__global__ void PlainHistogramKernel(const int* in, int n, int bin_count, int* bins) {
  for (int b = static_cast<int>(threadIdx.x); b < bin_count; b += static_cast<int>(blockDim.x)) histogram_bins[b] = 0;
  __syncthreads();
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) atomicAdd(&histogram_bins[in[i]], 1);
  __syncthreads();
  for (int b = static_cast<int>(threadIdx.x); b < bin_count; b += static_cast<int>(blockDim.x)) {
    atomicAdd(&bins[b], histogram_bins[b]);
  }
}

}  // namespace

cudaError_t LaunchPlainBlockSums(const float* in, int n, int threads, float* block_sums, float* total) {
  const int blocks = (n + threads - 1) / threads;
  return gpu::launch(PlainBlockSumKernel, dim3(blocks), dim3(threads), threads * sizeof(float), nullptr, in, n,
                     block_sums, total);
}

cudaError_t LaunchPlainHistogram(const int* in, int n, int bin_count, int* bins) {
  constexpr int kThreads = 64;
  return gpu::launch(PlainHistogramKernel, dim3((n + kThreads - 1) / kThreads), dim3(kThreads), bin_count * sizeof(int),
                     nullptr, in, n, bin_count, bins);
}

}  // namespace varnix::gpu_host_test
