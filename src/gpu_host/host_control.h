// Controls of the host backend that CUDA does not have: worker count and test hooks.
#pragma once

#include <cstddef>

#include "gpuhost_export.h"

namespace varnix::gpu_host {

// Worker threads that run the blocks of a launch (the launching thread is one of them). The default is
// the environment variable VARNIX_GPU_HOST_WORKERS when it holds a positive number, else one per core.
// Setting 0 restores the default. Must not be called while a launch is running.
GPUHOST_EXPORT void SetWorkerCount(unsigned count);
GPUHOST_EXPORT unsigned WorkerCount();

// Makes the next `count` device or pinned allocations fail with cudaErrorMemoryAllocation, as an
// exhausted device would. 0 cancels pending failures.
GPUHOST_EXPORT void FailNextAllocations(unsigned count = 1);

// How stream work runs. Immediate (the default): at the call, so streams are always idle. Deferred: each
// stream's work is queued and runs in order on a thread of the stream's own once the host synchronises
// with (or queries) some stream or event, as a GPU runs it later; events, stream waits and the legacy
// default stream's implicit ordering behave as CUDA defines them, and cudaFree does not wait for queued
// work, so a buffer released while queued work uses it shows up under AddressSanitizer. The environment
// variable VARNIX_GPU_HOST_DEFERRED_STREAMS=1 selects Deferred at start. Switching to Immediate first
// waits for every stream.
enum class StreamMode { Immediate, Deferred };
GPUHOST_EXPORT void SetStreamMode(StreamMode mode);
GPUHOST_EXPORT StreamMode CurrentStreamMode();

// Live device and pinned allocations, for leak checks in tests, and every successful allocation made so
// far, for tests that a steady workload allocates nothing.
GPUHOST_EXPORT std::size_t LiveAllocationCount();
GPUHOST_EXPORT std::size_t TotalAllocationCount();
GPUHOST_EXPORT std::size_t LiveAllocationBytes();

}  // namespace varnix::gpu_host
