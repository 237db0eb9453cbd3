// max(v, 0) for the kernels: one instruction on both compilers, where fmaxf is a library call on the CPU
// (its NaN rules have no single x86 instruction). A NaN gives 0, as fmaxf(NaN, 0) does.
#pragma once

#include "include/gpu/cuda_portability.h"

namespace varnix::cuda::nn {

__device__ __forceinline__ float Relu(float v) { return v > 0.0f ? v : 0.0f; }

}  // namespace varnix::cuda::nn
