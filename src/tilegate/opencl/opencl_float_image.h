// Float images in OpenCL buffers at the engine's boundary: a view of any buffer the host owns, and an
// image whose buffer is shared by reference count, so a result outlives the workspace that made it.
#pragma once

#include <CL/cl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "neuraldemosaicopencl_export.h"
#include "tilegate/opencl/opencl_device_buffer.h"

namespace varnix::OpenCL {

// `height` rows of `width` pixels of `channels` floats each, rows `row_pitch` bytes apart, from the start
// of `buffer`. Not owning.
struct OpenClImageView {
  cl_mem buffer = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 1;
  int64_t row_pitch = 0;

  bool empty() const { return buffer == nullptr || width <= 0 || height <= 0; }
};

// Rows whose pitch is whole floats, no shorter than a row of pixels, and all of them inside the buffer.
NEURAL_DEMOSAIC_OPENCL_EXPORT bool FitsItsBuffer(const OpenClImageView& image);

class NEURAL_DEMOSAIC_OPENCL_EXPORT OpenClFloatImage {
 public:
  OpenClFloatImage() = default;
  // A tightly packed width x height image of `channels` floats per pixel (uninitialised).
  OpenClFloatImage(int32_t width, int32_t height, int32_t channels, const std::string& what);

  // The top-left width x height part, sharing the buffer.
  OpenClFloatImage Region(int32_t width, int32_t height) const;

  OpenClImageView view() const { return {buffer(), width_, height_, channels_, row_pitch_}; }
  cl_mem buffer() const { return memory_ ? memory_->get() : nullptr; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t channels() const { return channels_; }
  int64_t row_pitch() const { return row_pitch_; }
  bool empty() const { return buffer() == nullptr; }
  uint64_t device_bytes() const { return memory_ ? memory_->bytes() : 0; }

 private:
  std::shared_ptr<opencl::ClDeviceBuffer> memory_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t channels_ = 1;
  int64_t row_pitch_ = 0;
};

}  // namespace varnix::OpenCL
