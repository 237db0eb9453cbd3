/*
 * Implements OpenClImage, which owns one OpenCL buffer of height rows packed without padding, so a
 * non-empty image's row_pitch_ is width times PixelBytes(type). Create allocates in the Devicore
 * singleton's context, Release frees the buffer and resets every field to the empty state, and the
 * move operations hand the buffer over and leave the source empty. CropTo copies a rectangle on
 * the Devicore queue and blocks until it is done. Buffer creation, release and queue finishes are
 * reported to the OpenCL API counters.
 */
#include "edit/runtime/lens/opencl/opencl_image.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "opencl/context/devicore.h"
#include "opencl/context/opencl_api_counters.h"

namespace varnix::opencl {
namespace {

[[noreturn]] void ThrowCallFailed(const char* call, cl_int code) {
  throw std::runtime_error(std::string("OpenClImage: ") + call + " failed with error " + std::to_string(code) + ".");
}

Devicore& InitializedDevicore() {
  Devicore& devicore = Devicore::Instance();
  // Initialize runs before each allocation, so Create needs no separate setup of the context.
  devicore.Initialize(OpenClInitializationOptions{});
  return devicore;
}

}  // namespace

int64_t OpenClImage::PixelBytes(int type) {
  static constexpr int64_t kDepthBytes[] = {1, 1, 2, 2, 4, 4, 8, 2};
  // The channel count is bits 3 to 11 of the code plus one; the low three bits index the
  // bytes-per-channel table.
  const int64_t channels = ((type >> 3) & 0x1FF) + 1;
  return kDepthBytes[type & 7] * channels;
}

OpenClImage::~OpenClImage() { Release(); }

// Members start at their defaults, so the assignment's Release has nothing to free.
OpenClImage::OpenClImage(OpenClImage&& other) noexcept { *this = std::move(other); }

OpenClImage& OpenClImage::operator=(OpenClImage&& other) noexcept {
  // Without this check, a self-move would release the buffer before taking it.
  if (this == &other) return *this;
  Release();
  buffer_ = std::exchange(other.buffer_, nullptr);
  width_ = std::exchange(other.width_, 0);
  height_ = std::exchange(other.height_, 0);
  type_ = std::exchange(other.type_, -1);
  row_pitch_ = std::exchange(other.row_pitch_, 0);
  return *this;
}

void OpenClImage::Create(int width, int height, int type) {
  if (width <= 0 || height <= 0) throw std::runtime_error("OpenClImage: image dimensions must be positive.");
  const int64_t pitch = static_cast<int64_t>(width) * PixelBytes(type);
  // The same shape keeps both the buffer and its contents; any difference frees the old buffer
  // first.
  if (buffer_ != nullptr && width_ == width && height_ == height && type_ == type && row_pitch_ == pitch) return;
  Release();
  cl_int error = CL_SUCCESS;
  cl_mem buffer = clCreateBuffer(InitializedDevicore().Context(), CL_MEM_READ_WRITE,
                                 static_cast<size_t>(pitch) * static_cast<size_t>(height), nullptr, &error);
  // The old buffer is already released, so a failure here leaves this image empty. The error code
  // is checked before the null result so the message carries the code.
  if (error != CL_SUCCESS) ThrowCallFailed("clCreateBuffer", error);
  if (buffer == nullptr) throw std::runtime_error("OpenClImage: clCreateBuffer returned a null buffer.");
  NoteOpenClCreateBuffer();
  buffer_ = buffer;
  width_ = width;
  height_ = height;
  type_ = type;
  row_pitch_ = pitch;
}

void OpenClImage::Release() {
  if (buffer_ != nullptr) {
    clReleaseMemObject(buffer_);
    NoteOpenClReleaseMemObject();
  }
  buffer_ = nullptr;
  width_ = 0;
  height_ = 0;
  type_ = -1;
  row_pitch_ = 0;
}

void OpenClImage::CropTo(OpenClImage& destination, cv::Rect region) {
  if (empty()) throw std::runtime_error("OpenClImage: cannot crop an empty image.");
  if (region.x < 0 || region.y < 0 || region.width <= 0 || region.height <= 0 ||
      static_cast<int64_t>(region.x) + region.width > width_ ||
      static_cast<int64_t>(region.y) + region.height > height_) {
    throw std::runtime_error("OpenClImage: invalid crop rectangle.");
  }
  if (&destination == this) {
    // Re-creating the destination would release the source before the copy.
    OpenClImage cropped;
    CropTo(cropped, region);
    *this = std::move(cropped);
    return;
  }
  destination.Create(region.width, region.height, type_);
  const auto pixel_bytes = static_cast<size_t>(PixelBytes(type_));
  // Origins and extents are in bytes along x and in rows along y; slice pitches of 0 let OpenCL
  // derive them from the row pitches.
  const size_t source_origin[3] = {static_cast<size_t>(region.x) * pixel_bytes, static_cast<size_t>(region.y), 0};
  const size_t destination_origin[3] = {0, 0, 0};
  const size_t extent[3] = {static_cast<size_t>(region.width) * pixel_bytes, static_cast<size_t>(region.height), 1};
  cl_command_queue queue = Devicore::Instance().Queue();
  cl_int error = clEnqueueCopyBufferRect(queue, buffer_, destination.buffer_, source_origin, destination_origin, extent,
                                         static_cast<size_t>(row_pitch_), 0,
                                         static_cast<size_t>(destination.row_pitch_), 0, 0, nullptr, nullptr);
  if (error != CL_SUCCESS) ThrowCallFailed("clEnqueueCopyBufferRect", error);
  // Waiting here lets the caller release or move either buffer as soon as this returns, which the
  // self-crop path relies on.
  error = clFinish(queue);
  if (error != CL_SUCCESS) ThrowCallFailed("clFinish", error);
  NoteOpenClQueueFinish();
}

}  // namespace varnix::opencl
