// One kernel launch on the calling thread's kernel (OpenClKernelCache): arguments in order, then a
// range rounded up to whole work-groups (the kernels ignore work-items outside their output).
#pragma once

#include <CL/cl.h>

#include <array>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "opencl/context/opencl_api_counters.h"
#include "opencl/programs/opencl_kernel_cache.h"
#include "tilegate/opencl/opencl_device_buffer.h"

namespace varnix::opencl {

class KernelCall {
 public:
  KernelCall(const char* program, const char* kernel)
      : kernel_(OpenClKernelCache::Instance().GetKernel(program, kernel)), name_(kernel) {}

  template <typename... Values>
  KernelCall& Args(const Values&... args) {
    cl_uint index = 0;
    (SetArg(index++, args), ...);
    return *this;
  }

  // A range of up to three extents; extents of 0 queue nothing.
  void Enqueue(cl_command_queue queue, std::array<size_t, 3> range, cl_uint dimensions) {
    static constexpr size_t kLocal2d[3] = {32, 4, 1};
    static constexpr size_t kLocal1d[3] = {64, 1, 1};
    const size_t* local = dimensions == 1 ? kLocal1d : kLocal2d;
    size_t global[3] = {1, 1, 1};
    for (cl_uint d = 0; d < dimensions; ++d) {
      if (range[d] == 0) return;
      global[d] = (range[d] + local[d] - 1) / local[d] * local[d];
    }
    const cl_int error =
        clEnqueueNDRangeKernel(queue, kernel_, dimensions, nullptr, global, local, 0, nullptr, nullptr);
    if (error != CL_SUCCESS) Fail(error);
    NoteOpenClEnqueueNdRange();
  }

 private:
  void SetArg(cl_uint index, const ClDeviceBuffer& buffer) { SetArg(index, buffer.get()); }
  template <typename T>
  void SetArg(cl_uint index, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "kernel arguments are plain values");
    const cl_int error = clSetKernelArg(kernel_, index, sizeof(T), &value);
    if (error != CL_SUCCESS) Fail(error);
  }
  [[noreturn]] void Fail(cl_int error) const {
    throw std::runtime_error(name_ + " launch: OpenCL error " + std::to_string(error));
  }

  cl_kernel kernel_;
  std::string name_;
};

}  // namespace varnix::opencl
