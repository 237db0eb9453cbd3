// The frame driver's device (neural_frame_driver.h) on CUDA: device images on one stream, the engine's
// entry points with the caller's options (their workspace is reused tile after tile), and the
// profiler's ranges over the driver's own stages when one is active on the thread.
#pragma once

#include <opencv2/core.hpp>

#include "include/gpu/cuda_portability.h"
#include "include/gpu/device_image.h"
#include "tilegate/cfa_pattern.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_engine_cfa.h"
#include "tilegate_export.h"

namespace varnix {

class TILEGATE_EXPORT CudaFrameDevice {
 public:
  using Image = gpu::DeviceImage;

  // A point in the stream's queued work the host can wait for without draining the queue.
  class TILEGATE_EXPORT Mark {
   public:
    Mark();
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    friend class CudaFrameDevice;
    cudaEvent_t event_ = nullptr;
  };

  // `options.workspace` is required; the stream and the workspace outlive the queued work.
  CudaFrameDevice(gpu::DeviceStream& stream, const CUDA::NeuralDemosaicOptions& options);

  // `host` (CV_32FC1) on the device, queued.
  Image Upload(const cv::Mat& host);

  static cv::Size SizeOf(const Image& image) { return image.size(); }
  static Image NewImage(cv::Size size, int channels);
  void CopyRect(const Image& from, cv::Rect rect, Image& to, cv::Point at);
  NeuralEngineCfaPrep Prepare(const Image& mosaic, const RawCfaPattern& pattern, Image& prepared);
  CUDA::NeuralDemosaicResult EnqueueWholeFrame(const Image& mosaic, const RawCfaPattern& pattern, Image& rgb);
  CUDA::NeuralDemosaicResult EnqueueTile(const Image& mosaic, cv::Point origin, const RawCfaPattern& pattern,
                                         Image& rgb);
  void TakeTilePixels(const Image& tile_rgb, cv::Rect source, Image& frame_rgb, cv::Point at);
  void FinishWholeFrame(Image& rgb, cv::Rect picture);
  void Record(Mark& mark);
  static void Wait(Mark& mark);
  void KeepUntilRun(const Image& image);

 private:
  gpu::DeviceStream& stream_;
  CUDA::NeuralDemosaicOptions options_;
};

}  // namespace varnix
