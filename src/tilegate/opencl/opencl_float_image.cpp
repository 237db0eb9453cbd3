/*
 * Checks that a view's rows lie inside its OpenCL buffer, and builds tightly packed images. An
 * image and its regions share one buffer through a shared pointer. A region keeps the pitch and
 * only narrows width and height, so it remains a valid view of the same memory.
 */
#include "tilegate/opencl/opencl_float_image.h"

#include <cstdint>
#include <stdexcept>

namespace varnix::OpenCL {

bool FitsItsBuffer(const OpenClImageView& image) {
  if (image.empty() || image.channels <= 0) return false;
  // Computed in 64 bits, so width * channels * 4 cannot overflow int.
  const int64_t row_bytes = static_cast<int64_t>(image.width) * image.channels * static_cast<int64_t>(sizeof(float));
  if (image.row_pitch % static_cast<int64_t>(sizeof(float)) != 0 || image.row_pitch < row_bytes ||
      image.row_pitch / static_cast<int64_t>(sizeof(float)) > INT32_MAX) {
    return false;
  }
  // The last row needs only row_bytes; with width 100, 3 channels, pitch 1280 and height 4, that
  // is 3*1280 + 1200 = 5040 bytes. empty() has already ruled out height 0.
  const uint64_t needed = static_cast<uint64_t>(image.row_pitch) * static_cast<uint64_t>(image.height - 1) +
                          static_cast<uint64_t>(row_bytes);
  return opencl::ClBufferBytes(image.buffer) >= needed;
}

OpenClFloatImage::OpenClFloatImage(int32_t width, int32_t height, int32_t channels, const std::string& what) {
  if (width <= 0 || height <= 0 || channels <= 0) throw std::runtime_error(what + ": empty image requested");
  // Packed rows: the pitch is exactly one row of pixels.
  row_pitch_ = static_cast<int64_t>(width) * channels * static_cast<int64_t>(sizeof(float));
  memory_ =
      std::make_shared<opencl::ClDeviceBuffer>(static_cast<uint64_t>(row_pitch_) * static_cast<uint64_t>(height), what);
  width_ = width;
  height_ = height;
  channels_ = channels;
}

OpenClFloatImage OpenClFloatImage::Region(int32_t width, int32_t height) const {
  if (width < 0 || height < 0 || width > width_ || height > height_) {
    throw std::runtime_error("OpenClFloatImage::Region: region outside the image");
  }
  // The copy shares the buffer, which stays alive while any image or region holds it.
  OpenClFloatImage region = *this;
  region.width_ = width;
  region.height_ = height;
  return region;
}

}  // namespace varnix::OpenCL
