// Indexing shared by the operators' grid-stride kernels: a 64-bit linear index per thread, advanced by
// the whole grid, so that the 4096-block cap of ChooseGridSize still covers any element count.
#pragma once

#include <cstdint>

#include "include/gpu/cuda_portability.h"

namespace varnix::cuda::nn {

inline constexpr int kGridStrideThreads = 256;

__device__ __forceinline__ int64_t GridStrideBegin() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__device__ __forceinline__ int64_t GridStrideStep() { return static_cast<int64_t>(blockDim.x) * gridDim.x; }

}  // namespace varnix::cuda::nn
