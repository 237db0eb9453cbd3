// What a kernel source needs to build both with nvcc (cuda backend) and with the C++ compiler against
// the host device backend: the CUDA runtime and kernel language, one launch function, and a portable
// spelling for loop unrolling. Dynamic shared memory is CUDA's own `extern __shared__` array; the host
// backend's build rewrites it (cmake/host_cu_rewrite.py).
//
//   __global__ void Scale(float* data, int n, float factor) {
//     extern __shared__ __align__(16) float staged[];
//     ...
//   }
//   cudaError_t error = varnix::gpu::launch(Scale, grid, block, smem_bytes, stream, data, n, 2.0f);
//
// launch() returns the launch's own error and leaves no last error behind: check its result. An error
// an earlier call left pending is cleared first, so it is not blamed on the launch (that call reported
// it through its own return value; sticky device faults survive the clearing anyway).
#pragma once

#include <cstddef>
#include <utility>

#if defined(VARNIX_GPU_BACKEND_CUDA)
#include <cuda_runtime.h>
#else
#include "gpu_host/host_runtime.h"
#endif

#define VARNIX_GPU_STRINGIFY_(x) #x
#define VARNIX_GPU_STRINGIFY(x) VARNIX_GPU_STRINGIFY_(x)

#if defined(__CUDACC__)
#define VARNIX_UNROLL _Pragma("unroll")
#define VARNIX_UNROLL_N(n) _Pragma(VARNIX_GPU_STRINGIFY(unroll n))
#define VARNIX_UNROLL_FULL _Pragma("unroll")
#else
// On the CPU an unroll pragma stops GCC from vectorizing the loop, which matters more; the compiler
// unrolls by itself.
#define VARNIX_UNROLL
#define VARNIX_UNROLL_N(n)
// Unrolls a loop of a compile-time trip count (up to 64) completely on both compilers. Loops over an
// array that must stay in registers, such as accumulators, need it on the CPU too: GCC keeps such an
// array in memory unless every index is constant, and vectorises the straight-line result.
#define VARNIX_UNROLL_FULL _Pragma("GCC unroll 64")
#endif

#if defined(__CUDACC__) || !defined(VARNIX_GPU_BACKEND_CUDA)
namespace varnix::gpu {

// The one place that launches kernels. Arguments convert to the kernel's parameter types.
template <typename... Params, typename... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_shared_bytes,
                   cudaStream_t stream, Args&&... args) {
  (void)cudaGetLastError();
#if defined(__CUDACC__)
  kernel<<<grid, block, dynamic_shared_bytes, stream>>>(std::forward<Args>(args)...);
#else
  ::varnix::gpu_host::Launch(kernel, grid, block, dynamic_shared_bytes, stream, std::forward<Args>(args)...);
#endif
  return cudaGetLastError();
}

}  // namespace varnix::gpu
#endif
