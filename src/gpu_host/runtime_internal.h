// State shared by the runtime API's source files.
#pragma once

#include <cstddef>

#include "gpu_host/runtime_types.h"

namespace varnix::gpu_host {

// Records `error` as the calling thread's last error (unless it is cudaSuccess) and returns it.
cudaError_t Report(cudaError_t error);

// Null, the legacy and per-thread default streams, and live created streams are known.
bool IsKnownStream(cudaStream_t stream);

// The dynamic shared memory limit of a kernel: the default or what cudaFuncSetAttribute allowed.
std::size_t MaxDynamicSharedBytes(const void* kernel);

inline constexpr std::size_t kDefaultDynamicSharedBytes = 48 * 1024;

}  // namespace varnix::gpu_host
