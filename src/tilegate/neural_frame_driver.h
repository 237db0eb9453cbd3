// One frame through the neural engine of any device, by the frame plan (neural_frame_plan.h): the
// phase-aligned mosaic prepared, then either the whole frame at once, padded in its filter phase by the
// trained tile padding so the network's border falls outside the picture, or student tiles, each one's
// own pixels taken into the frame. Everything is queued; the caller waits.
//
// A device is a small trait (CudaFrameDevice, OpenCL::OpenClFrameDevice) over its float images:
//
//   using Image = ...;  // 1 or 3 floats per pixel on the device, shared by reference (copies are cheap)
//   using Mark = ...;   // default-constructible: a point in the queued work the host can wait for
//   static cv::Size SizeOf(const Image&);
//   Image NewImage(cv::Size size, int channels);        // uninitialised
//   void CopyRect(const Image& from, cv::Rect rect, Image& to, cv::Point at);
//                                                       // `from` may be `to` when the rectangles are apart
//   NeuralEngineCfaPrep Prepare(const Image& mosaic, const RawCfaPattern&, Image& prepared);
//   CUDA::NeuralDemosaicResult EnqueueWholeFrame(const Image& mosaic, const RawCfaPattern&, Image& rgb);
//   CUDA::NeuralDemosaicResult EnqueueTile(const Image& mosaic, cv::Point origin, const RawCfaPattern&,
//                                          Image& rgb);
//   void TakeTilePixels(const Image& tile_rgb, cv::Rect source, Image& frame_rgb, cv::Point at);
//   void FinishWholeFrame(Image& rgb, cv::Rect picture);  // gamma-decodes at least `picture`
//   void Record(Mark&);                                 // the work queued so far
//   void Wait(Mark&);                                   // until the recorded work has run
//   void KeepUntilRun(const Image&);                    // all work that uses it is queued: keeps it until
//                                                       // that work has run
//
// The entry points' results are the engine's own records (tilegate/neural_engine_plan.h). A device
// whose work runs at the call (host memory) records and waits for nothing and keeps nothing. The host's
// copies to and from a device (Upload, Download) are the device's too, for its callers; the driver
// makes none.
#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <stdexcept>
#include <string>

#include "tilegate/neural_engine_cfa.h"
#include "tilegate/neural_engine_plan.h"
#include "tilegate/neural_frame_plan.h"

namespace varnix {

// Called with (tiles done, tiles in all) as tiles finish; the caller reports the end after its wait.
using NeuralDemosaicProgress = std::function<void(int done, int total)>;

template <typename Device>
struct DemosaicedFrame {
  typename Device::Image rgb;  // CV_32FC3-like, linear
  cv::Rect picture;            // where the picture's RGB lies in `rgb`
  int tiles = 0;               // student tiles run; 0 for the whole frame
};

namespace detail {

inline void CheckEngine(const CUDA::NeuralDemosaicResult& result) {
  if (!result.ok) throw std::runtime_error("neural demosaic: " + result.error);
}

// `prepared` with `pad` pixels on every side, each a copy of MirrorInPhase's pixel: whole columns
// first, then rows across the full width.
template <typename Device>
typename Device::Image PadInPhase(Device& device, const typename Device::Image& prepared, int pad, int period) {
  const cv::Size size = Device::SizeOf(prepared);
  typename Device::Image padded = device.NewImage(size + cv::Size(2 * pad, 2 * pad), 1);
  device.CopyRect(prepared, cv::Rect(cv::Point(0, 0), size), padded, {pad, pad});
  for (int k = 1; k <= pad; ++k) {
    for (const int x : {-k, size.width - 1 + k}) {
      device.CopyRect(prepared, cv::Rect(MirrorInPhase(x, size.width, period), 0, 1, size.height), padded,
                      {pad + x, pad});
    }
  }
  for (int k = 1; k <= pad; ++k) {
    for (const int y : {-k, size.height - 1 + k}) {
      device.CopyRect(padded, cv::Rect(0, pad + MirrorInPhase(y, size.height, period), size.width + 2 * pad, 1), padded,
                      {0, pad + y});
    }
  }
  return padded;
}

}  // namespace detail

// The whole of `prepared` (the engine's phase-aligned, gamma-encoded mosaic) at once, padded by the
// trained tile padding on every side (whole periods, in phase) so that the picture's edge pixels get
// the network's full context; `picture` of the result is `prepared`'s area.
template <typename Device>
DemosaicedFrame<Device> DemosaicWholeFrame(Device& device, const typename Device::Image& prepared,
                                           const RawCfaPattern& pattern, const DemosaicPlan& plan) {
  const int pad = plan.policy.tile_pad.width;
  const cv::Size size = Device::SizeOf(prepared);
  const typename Device::Image padded = detail::PadInPhase(device, prepared, pad, plan.policy.cfa_period);
  DemosaicedFrame<Device> frame;
  const CUDA::NeuralDemosaicResult result = device.EnqueueWholeFrame(padded, pattern, frame.rgb);
  detail::CheckEngine(result);
  // Output pixel (0, 0) is padded pixel (offset, offset), which is picture pixel (offset - pad, offset - pad).
  frame.picture = cv::Rect(cv::Point(pad - result.output_offset, pad - result.output_offset), size);
  if (frame.picture.x < 0 || (frame.picture & cv::Rect(cv::Point(0, 0), Device::SizeOf(frame.rgb))) != frame.picture) {
    throw std::runtime_error("neural demosaic: the network's output does not cover the padded picture");
  }
  device.FinishWholeFrame(frame.rgb, frame.picture);
  device.KeepUntilRun(padded);
  return frame;
}

// `mosaic` tile after tile by `plan`, each tile's own pixels taken into one RGB image of the mosaic's
// size. The device's workspace is reused in queue order, so the host only follows the work one tile
// behind to report progress.
template <typename Device>
typename Device::Image DemosaicStudentTiles(Device& device, const typename Device::Image& mosaic,
                                            const RawCfaPattern& pattern, const DemosaicPlan& plan,
                                            const NeuralDemosaicProgress& progress) {
  typename Device::Image rgb = device.NewImage(Device::SizeOf(mosaic), 3);
  const int total = static_cast<int>(plan.tiles.size());
  typename Device::Mark marks[2];
  for (int i = 0; i < total; ++i) {
    const DemosaicTile& tile = plan.tiles[i];
    typename Device::Image output;
    detail::CheckEngine(device.EnqueueTile(mosaic, tile.origin, pattern, output));
    device.TakeTilePixels(output, tile.Source(plan.policy), rgb, tile.owned.tl());
    device.Record(marks[i % 2]);
    if (i > 0) {
      device.Wait(marks[(i - 1) % 2]);
      progress(i, total);
    }
  }
  return rgb;
}

// `mosaic` (phase-aligned, whole periods, `pattern` the training pattern) prepared and demosaicked by
// its plan; `picture` of the result is where `picture` of the mosaic lies in its RGB.
template <typename Device>
DemosaicedFrame<Device> DemosaicFrame(Device& device, const typename Device::Image& mosaic,
                                      const RawCfaPattern& pattern, const cv::Rect& picture,
                                      const NeuralDemosaicProgress& progress) {
  typename Device::Image prepared;
  const NeuralEngineCfaPrep prep = device.Prepare(mosaic, pattern, prepared);
  if (!prep.ok) throw std::runtime_error("neural demosaic: " + prep.error);
  const DemosaicPlan plan = PlanNeuralDemosaic(pattern.kind, cv::Size(prep.width, prep.height));
  DemosaicedFrame<Device> frame;
  if (plan.whole_frame()) {
    frame = DemosaicWholeFrame(device, prepared, prep.pattern, plan);
  } else {
    frame.rgb = DemosaicStudentTiles(device, prepared, prep.pattern, plan, progress);
    frame.tiles = static_cast<int>(plan.tiles.size());
  }
  device.KeepUntilRun(prepared);
  frame.picture = picture + frame.picture.tl();
  return frame;
}

}  // namespace varnix
