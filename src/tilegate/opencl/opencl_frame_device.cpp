/*
 * Implements the frame driver's device with OpenCL buffers. Host images cross by blocking
 * rectangle copies on the process's queue, while device-to-device copies are only enqueued. The
 * demosaic steps hand image views to the OpenCL engine along with the stored options. A Mark owns
 * at most one marker event and releases it when replaced or destroyed. Every failing OpenCL call
 * becomes a runtime_error naming the call and its error code.
 */
#include "tilegate/opencl/opencl_frame_device.h"

#include <array>
#include <stdexcept>
#include <string>

#include "opencl/context/devicore.h"

namespace varnix::OpenCL {
namespace {

void CheckCl(cl_int code, const char* call) {
  if (code != CL_SUCCESS) {
    throw std::runtime_error(std::string("neural demosaic: ") + call + " failed (OpenCL error " + std::to_string(code) +
                             ")");
  }
}

// A point and a size as the rectangle copies take them: bytes across, rows down, one slice.
std::array<size_t, 3> Origin(cv::Point at, size_t pixel_bytes) {
  // Rectangle copies take x in bytes; for example, x = 10 with 3 floats per pixel is byte 120.
  return {static_cast<size_t>(at.x) * pixel_bytes, static_cast<size_t>(at.y), 0};
}
std::array<size_t, 3> Region(cv::Size size, size_t pixel_bytes) {
  // A depth of 1: one slice.
  return {static_cast<size_t>(size.width) * pixel_bytes, static_cast<size_t>(size.height), 1};
}

size_t PixelBytes(const OpenClFloatImage& image) { return sizeof(float) * static_cast<size_t>(image.channels()); }

enum class Crossing { kIn, kOut };

// `rect` of `image` from or to the whole of `host` (of its size and channels), waiting for the copy.
void CrossHost(Crossing crossing, const OpenClFloatImage& image, cv::Rect rect, const cv::Mat& host) {
  // The device side starts at rect.tl() with the image's pitch, and the host side at its origin
  // with pitch host.step. `host` must be rect-sized with the image's channels. CL_TRUE blocks
  // until the copy is done.
  const cl_command_queue queue = Devicore::Instance().Queue();
  const std::array<size_t, 3> device_at = Origin(rect.tl(), PixelBytes(image));
  const std::array<size_t, 3> host_at = Origin({0, 0}, PixelBytes(image));
  const std::array<size_t, 3> region = Region(rect.size(), PixelBytes(image));
  const auto pitch = static_cast<size_t>(image.row_pitch());
  if (crossing == Crossing::kIn) {
    CheckCl(clEnqueueWriteBufferRect(queue, image.buffer(), CL_TRUE, device_at.data(), host_at.data(), region.data(),
                                     pitch, 0, host.step, 0, host.data, 0, nullptr, nullptr),
            "clEnqueueWriteBufferRect");
  } else {
    CheckCl(clEnqueueReadBufferRect(queue, image.buffer(), CL_TRUE, device_at.data(), host_at.data(), region.data(),
                                    pitch, 0, host.step, 0, host.data, 0, nullptr, nullptr),
            "clEnqueueReadBufferRect");
  }
}

}  // namespace

OpenClFrameDevice::Mark::~Mark() {
  // The release result is ignored, since a destructor cannot report it.
  if (event_ != nullptr) static_cast<void>(clReleaseEvent(event_));
}

OpenClFrameDevice::OpenClFrameDevice(const NeuralDemosaicOptions& options) : options_(options) {}

OpenClFrameDevice::Image OpenClFrameDevice::Upload(const cv::Mat& host) {
  // Only the depth is checked; any channel count is uploaded.
  if (host.empty() || host.depth() != CV_32F)
    throw std::runtime_error("neural demosaic: the mosaic is not a float image");
  Image image(host.cols, host.rows, host.channels(), "neural demosaic: mosaic");
  CrossHost(Crossing::kIn, image, cv::Rect(cv::Point(0, 0), host.size()), host);
  return image;
}

cv::Mat OpenClFrameDevice::Download(const Image& image, cv::Rect rect) {
  // Built with the image's channel count, so host rows match the pixel size that CrossHost uses.
  cv::Mat host(rect.size(), CV_32FC(image.channels()));
  CrossHost(Crossing::kOut, image, rect, host);
  return host;
}

OpenClFrameDevice::Image OpenClFrameDevice::NewImage(cv::Size size, int channels) {
  return Image(size.width, size.height, channels, "neural demosaic: frame image");
}

// Returns once enqueued, without waiting. The pixel size comes from `from`, so `to` must have the
// same channels; each side uses its own pitch.
void OpenClFrameDevice::CopyRect(const Image& from, cv::Rect rect, Image& to, cv::Point at) {
  const std::array<size_t, 3> source = Origin(rect.tl(), PixelBytes(from));
  const std::array<size_t, 3> destination = Origin(at, PixelBytes(from));
  const std::array<size_t, 3> region = Region(rect.size(), PixelBytes(from));
  CheckCl(clEnqueueCopyBufferRect(Devicore::Instance().Queue(), from.buffer(), to.buffer(), source.data(),
                                  destination.data(), region.data(), static_cast<size_t>(from.row_pitch()), 0,
                                  static_cast<size_t>(to.row_pitch()), 0, 0, nullptr, nullptr),
          "clEnqueueCopyBufferRect");
}

NeuralEngineCfaPrep OpenClFrameDevice::Prepare(const Image& mosaic, const RawCfaPattern& pattern, Image& prepared) {
  return PrepareNeuralEngineCfa(mosaic.view(), pattern, prepared);
}

NeuralDemosaicResult OpenClFrameDevice::EnqueueWholeFrame(const Image& mosaic, const RawCfaPattern& pattern,
                                                          Image& rgb) {
  return EnqueueDemosaicWithNeuralEngine(mosaic.view(), pattern, rgb, options_);
}

NeuralDemosaicResult OpenClFrameDevice::EnqueueTile(const Image& mosaic, cv::Point origin, const RawCfaPattern& pattern,
                                                    Image& rgb) {
  return EnqueueDemosaicStudentTileWithNeuralEngine(mosaic.view(), origin, pattern, rgb, options_);
}

void OpenClFrameDevice::TakeTilePixels(const Image& tile_rgb, cv::Rect source, Image& frame_rgb, cv::Point at) {
  CopyRect(tile_rgb, source, frame_rgb, at);
}

// The gamma pass runs over the whole image: it is per pixel, so `picture` comes out as on its own.
void OpenClFrameDevice::FinishWholeFrame(Image& rgb, cv::Rect /*picture*/) { FinishNeuralEngineRgb(rgb.view()); }

void OpenClFrameDevice::Record(Mark& mark) {
  cl_event event = nullptr;
  // A marker with an empty wait list completes after every earlier command in the queue.
  CheckCl(clEnqueueMarkerWithWaitList(Devicore::Instance().Queue(), 0, nullptr, &event), "clEnqueueMarkerWithWaitList");
  // The old event is released only after the new marker succeeded, so a failure keeps the previous
  // mark.
  if (mark.event_ != nullptr) static_cast<void>(clReleaseEvent(mark.event_));
  mark.event_ = event;
}

void OpenClFrameDevice::Wait(Mark& mark) {
  // A mark never recorded returns at once.
  if (mark.event_ != nullptr) CheckCl(clWaitForEvents(1, &mark.event_), "clWaitForEvents");
}

}  // namespace varnix::OpenCL
