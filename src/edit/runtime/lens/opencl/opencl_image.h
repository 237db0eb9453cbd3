// OpenClImage: an owning, row-packed OpenCL buffer with an OpenCV type code, in the process's context.
#pragma once

#include <CL/cl.h>

#include <cstdint>

#include <opencv2/core/types.hpp>

#include "optiline_export.h"

namespace varnix::opencl {

class OPTILINE_EXPORT OpenClImage {
 public:
  OpenClImage() = default;
  ~OpenClImage();
  OpenClImage(OpenClImage&& other) noexcept;
  OpenClImage& operator=(OpenClImage&& other) noexcept;
  OpenClImage(const OpenClImage&) = delete;
  OpenClImage& operator=(const OpenClImage&) = delete;

  // Holds a buffer of this shape afterwards; keeps the present one when the shape is the same.
  void Create(int width, int height, int type);
  void Release();
  // Copies `region` of this image into `destination` and waits for the copy; `destination` may be
  // this image.
  void CropTo(OpenClImage& destination, cv::Rect region);

  cl_mem buffer() const { return buffer_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t type() const { return type_; }
  int64_t row_pitch() const { return row_pitch_; }
  bool empty() const { return buffer_ == nullptr || width_ <= 0 || height_ <= 0; }

  // Bytes of one pixel of an OpenCV type code.
  static int64_t PixelBytes(int type);

 private:
  cl_mem buffer_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t type_ = -1;
  int64_t row_pitch_ = 0;
};

}  // namespace varnix::opencl
