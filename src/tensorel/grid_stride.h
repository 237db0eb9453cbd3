// Indexing shared by the operators' grid-stride kernels: a 64-bit linear index per thread, advanced by
// the whole grid, so that the 4096-block cap of ChooseGridSize still covers any element count; and where
// such an index lies in a contiguous NCHW tensor.
#pragma once

#include <cstdint>

#include "include/gpu/cuda_portability.h"

namespace varnix::cuda::nn {

inline constexpr int kGridStrideThreads = 256;

__device__ __forceinline__ int64_t GridStrideBegin() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__device__ __forceinline__ int64_t GridStrideStep() { return static_cast<int64_t>(blockDim.x) * gridDim.x; }

struct NchwPosition {
  int64_t n;
  int c, y, x;
};

// Element `i` of a contiguous tensor of C channels of H x W.
__device__ __forceinline__ NchwPosition NchwPositionOf(int64_t i, int C, int H, int W) {
  const int64_t plane = static_cast<int64_t>(H) * W;
  return {i / (plane * C), static_cast<int>((i / plane) % C), static_cast<int>((i / W) % H), static_cast<int>(i % W)};
}

}  // namespace varnix::cuda::nn
