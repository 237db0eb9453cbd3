// The frame driver's device (tilegate/neural_frame_driver.h) on OpenCL: float images in OpenCL buffers
// on the process's queue, the OpenCL engine's entry points with the caller's options (their workspace is
// reused tile after tile). The host's mosaic comes in and the picture goes out once each, by Upload and
// Download; everything between stays on the device.
#pragma once

#include <CL/cl.h>

#include <opencv2/core.hpp>

#include "neuraldemosaicopencl_export.h"
#include "tilegate/cfa_pattern.h"
#include "tilegate/neural_engine_cfa.h"
#include "tilegate/opencl/opencl_float_image.h"
#include "tilegate/opencl/opencl_neural_engine.h"

namespace varnix::OpenCL {

class NEURAL_DEMOSAIC_OPENCL_EXPORT OpenClFrameDevice {
 public:
  using Image = OpenClFloatImage;

  // A marker in the queue the host can wait for without draining the queue.
  class NEURAL_DEMOSAIC_OPENCL_EXPORT Mark {
   public:
    Mark() = default;
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    friend class OpenClFrameDevice;
    cl_event event_ = nullptr;
  };

  // `options.workspace` is required and outlives the queued work.
  explicit OpenClFrameDevice(const NeuralDemosaicOptions& options);

  // `host` (floats) on the device; waits for the copy.
  static Image Upload(const cv::Mat& host);
  // `rect` of `image` on the host, once the queue has run up to here.
  static cv::Mat Download(const Image& image, cv::Rect rect);

  static cv::Size SizeOf(const Image& image) { return {image.width(), image.height()}; }
  static Image NewImage(cv::Size size, int channels);
  static void CopyRect(const Image& from, cv::Rect rect, Image& to, cv::Point at);
  static NeuralEngineCfaPrep Prepare(const Image& mosaic, const RawCfaPattern& pattern, Image& prepared);
  NeuralDemosaicResult EnqueueWholeFrame(const Image& mosaic, const RawCfaPattern& pattern, Image& rgb);
  NeuralDemosaicResult EnqueueTile(const Image& mosaic, cv::Point origin, const RawCfaPattern& pattern, Image& rgb);
  static void TakeTilePixels(const Image& tile_rgb, cv::Rect source, Image& frame_rgb, cv::Point at);
  static void FinishWholeFrame(Image& rgb, cv::Rect picture);
  static void Record(Mark& mark);
  static void Wait(Mark& mark);
  // Nothing to do: OpenCL keeps a released buffer until the commands that use it have run.
  static void KeepUntilRun(const Image&) {}

 private:
  NeuralDemosaicOptions options_;
};

}  // namespace varnix::OpenCL
