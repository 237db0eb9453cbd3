// Device memory of the OpenCL demosaic: owning buffers in the process's context (Devicore), counted
// with the API counters and by this library, so tests can see what is live and can shrink the device.
#pragma once

#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "neuraldemosaicopencl_export.h"

namespace varnix::opencl {

class NEURAL_DEMOSAIC_OPENCL_EXPORT ClDeviceBuffer {
 public:
  ClDeviceBuffer() = default;
  // Throws std::runtime_error beginning with `what` when the device cannot hold `bytes` more bytes.
  ClDeviceBuffer(uint64_t bytes, const std::string& what);
  ~ClDeviceBuffer();
  ClDeviceBuffer(ClDeviceBuffer&& other) noexcept;
  ClDeviceBuffer& operator=(ClDeviceBuffer&& other) noexcept;
  ClDeviceBuffer(const ClDeviceBuffer&) = delete;
  ClDeviceBuffer& operator=(const ClDeviceBuffer&) = delete;

  // Copies `count` floats to the start of the buffer and waits for the copy.
  void Write(const float* values, size_t count, const std::string& what);
  void Release() noexcept;

  cl_mem get() const { return mem_; }
  uint64_t bytes() const { return bytes_; }
  bool empty() const { return mem_ == nullptr; }

 private:
  cl_mem mem_ = nullptr;
  uint64_t bytes_ = 0;
};

// The size of any OpenCL buffer; 0 when it cannot be queried.
NEURAL_DEMOSAIC_OPENCL_EXPORT uint64_t ClBufferBytes(cl_mem buffer);

// Bytes of the buffers this library holds now.
NEURAL_DEMOSAIC_OPENCL_EXPORT uint64_t LiveClDeviceBytes();
// Test hook for a small device: a buffer that would take LiveClDeviceBytes() above `limit` fails as an
// allocation on a full device does. nullopt lifts the limit.
NEURAL_DEMOSAIC_OPENCL_EXPORT void SetClDeviceMemoryLimitForTesting(std::optional<uint64_t> limit);

}  // namespace varnix::opencl
