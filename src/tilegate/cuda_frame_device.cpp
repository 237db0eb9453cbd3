/*
 * Implements the frame driver's device operations on one CUDA stream: copies, engine calls and
 * finishing steps are all queued on stream_. The engine calls pass the stored options through
 * unchanged. The driver's own stages open a profiler range on the stream and end it explicitly
 * once their work is queued. A Mark wraps a CUDA event: Record queues it on the stream, and Wait
 * blocks the host until everything queued before that Record has run.
 */
#include "tilegate/cuda_frame_device.h"

#include <stdexcept>
#include <string>

#include "faldera/faldera_profiler.h"
#include "include/gpu/stream_keep_alive.h"

namespace varnix {
namespace {

// Turns any CUDA failure into a runtime_error naming the failed call and CUDA's error text.
void CheckCudaCall(cudaError_t error, const char* call) {
  if (error != cudaSuccess) {
    throw std::runtime_error(std::string("neural demosaic: ") + call + ": " + cudaGetErrorString(error));
  }
}

}  // namespace

CudaFrameDevice::Mark::Mark() {
  // Timing is disabled because the event only marks a point to wait on.
  CheckCudaCall(cudaEventCreateWithFlags(&event_, cudaEventDisableTiming), "cudaEventCreate");
}

// The status is discarded, so the destructor never throws.
CudaFrameDevice::Mark::~Mark() { static_cast<void>(cudaEventDestroy(event_)); }

CudaFrameDevice::CudaFrameDevice(gpu::DeviceStream& stream, const CUDA::NeuralDemosaicOptions& options)
    : stream_(stream), options_(options) {}

CudaFrameDevice::Image CudaFrameDevice::Upload(const cv::Mat& host) {
  Image image;
  image.upload(host, stream_);
  return image;
}

CudaFrameDevice::Image CudaFrameDevice::NewImage(cv::Size size, int channels) {
  // cv::Size lists width first, so the image gets size.height rows and size.width columns.
  return Image(size.height, size.width, CV_32FC(channels));
}

void CudaFrameDevice::CopyRect(const Image& from, cv::Rect rect, Image& to, cv::Point at) {
  // The destination is a view into `to`, so the copy writes into `to`'s memory. Both rect and the
  // placed rectangle must lie inside their images.
  Image destination = to(cv::Rect(at, rect.size()));
  from(rect).copyTo(destination, stream_);
}

NeuralEngineCfaPrep CudaFrameDevice::Prepare(const Image& mosaic, const RawCfaPattern& pattern, Image& prepared) {
  FalderaProfiledRange range(FalderaProfileRange::PhaseCropLinear, gpu::StreamHandle(stream_));
  NeuralEngineCfaPrep prep = PrepareNeuralEngineCfa(mosaic, pattern, prepared, &stream_);
  range.End();
  return prep;
}

CUDA::NeuralDemosaicResult CudaFrameDevice::EnqueueWholeFrame(const Image& mosaic, const RawCfaPattern& pattern,
                                                              Image& rgb) {
  return CUDA::EnqueueDemosaicWithNeuralEngine(mosaic, pattern, rgb, &stream_, options_);
}

CUDA::NeuralDemosaicResult CudaFrameDevice::EnqueueTile(const Image& mosaic, cv::Point origin,
                                                        const RawCfaPattern& pattern, Image& rgb) {
  return CUDA::EnqueueDemosaicStudentTileWithNeuralEngine(mosaic, origin, pattern, rgb, &stream_, options_);
}

void CudaFrameDevice::TakeTilePixels(const Image& tile_rgb, cv::Rect source, Image& frame_rgb, cv::Point at) {
  FalderaProfiledRange range(FalderaProfileRange::OwnedRoiCopy, gpu::StreamHandle(stream_));
  CopyRect(tile_rgb, source, frame_rgb, at);
  range.End();
}

void CudaFrameDevice::FinishWholeFrame(Image& rgb, cv::Rect picture) {
  FalderaProfiledRange range(FalderaProfileRange::PhaseCropLinear, gpu::StreamHandle(stream_));
  // A view of `picture` only, so the finishing step works in place on that region of rgb.
  Image region = rgb(picture);
  FinishNeuralEngineRgb(region, &stream_);
  range.End();
}

void CudaFrameDevice::Record(Mark& mark) {
  CheckCudaCall(cudaEventRecord(mark.event_, gpu::StreamHandle(stream_)), "cudaEventRecord");
}

void CudaFrameDevice::Wait(Mark& mark) { CheckCudaCall(cudaEventSynchronize(mark.event_), "cudaEventSynchronize"); }

void CudaFrameDevice::KeepUntilRun(const Image& image) {
  // Hands the image to a StreamKeepAlive on this stream, so that the stream's queued work is what
  // releases it.
  gpu::StreamKeepAlive keep(gpu::StreamHandle(stream_));
  keep.Keep(image);
}

}  // namespace varnix
