// Mirror indexing about the edge pixels without repeating them (-1 -> 1, n -> n - 2), as OpenCV's
// BORDER_REFLECT_101: the reflect padding of student tiles beyond the image.
#pragma once

#include <cstdint>

#include "include/gpu/cuda_portability.h"

namespace varnix::CUDA::detail {

// 0 for n < 2. Periodic with period 2n - 2, so any v, however far outside, is one modulo away (64-bit, so
// an origin plus an offset cannot overflow).
__host__ __device__ inline int Reflect101(int64_t v, int n) {
  if (n < 2) return 0;
  if (v >= 0 && v < n) return v;
  const int64_t period = 2 * static_cast<int64_t>(n) - 2;
  int64_t m = v % period;
  if (m < 0) m += period;
  return static_cast<int>(m < n ? m : period - m);
}

}  // namespace varnix::CUDA::detail
