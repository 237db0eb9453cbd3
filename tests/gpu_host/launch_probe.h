// A trivial kernel compiled into the test program itself, for launch-configuration checks.
#pragma once

#include <cstddef>

#include "include/gpu/cuda_portability.h"

namespace varnix::gpu_host_test {

// Every thread adds 1 to *counter.
cudaError_t LaunchProbe(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes, cudaStream_t stream, int* counter);
cudaError_t ProbeAttributes(cudaFuncAttributes* attributes);
cudaError_t SetProbeDynamicSharedLimit(int bytes);

}  // namespace varnix::gpu_host_test
