/*
 * Runs the neural demosaic on OpenCL. LoadNetwork makes sure the model variant for the filter kind
 * is loaded in FalderaModelCache. Demosaic shifts the mosaic to the training phase, drives
 * DemosaicFrame on an OpenClFrameDevice that has its own workspace, and downloads the picture once
 * to upload it on the develop stream. It also reports timing and memory as JSON.
 */
#include "tools/develop/opencl_neural_demosaic.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "opencl/programs/opencl_runtime.h"
#include "tilegate/neural_frame_driver.h"
#include "tilegate/opencl/opencl_frame_device.h"
#include "tools/develop/develop_error.h"

namespace varnix::develop {

using OpenCL::OpenClFrameDevice;

void OpenClNeuralDemosaic::LoadNetwork(RawCfaKind kind) {
  InitializeOpenClRuntime(OpenClInitializationOptions{});
  opencl::FalderaModelCache& cache = opencl::FalderaModelCache::Instance();
  // Missing or unloadable weights become DevelopError kWeightsMissing carrying the cache's own
  // message.
  if (!cache.EnsureLoaded(VariantOf(kind), {})) {
    throw DevelopError(ExitCode::kWeightsMissing, cache.LastError());
  }
}

DemosaicOutput OpenClNeuralDemosaic::Demosaic(const cv::Mat& cfa, const RawCfaPattern& pattern,
                                              gpu::DeviceStream& stream, const DemosaicProgress& progress) {
  const auto start = std::chrono::steady_clock::now();
  InitializeOpenClRuntime(OpenClInitializationOptions{});
  const PhaseAlignedMosaic aligned = AlignToTrainingPhase(cfa, pattern);
  OpenCL::NeuralDemosaicWorkspace workspace;
  OpenCL::NeuralDemosaicOptions options;
  options.workspace = &workspace;
  OpenClFrameDevice device(options);
  const OpenClFrameDevice::Image mosaic = OpenClFrameDevice::Upload(aligned.mosaic);
  const DemosaicedFrame<OpenClFrameDevice> frame =
      DemosaicFrame(device, mosaic, aligned.pattern, aligned.picture, progress);
  DemosaicOutput output;
  output.tiles = frame.tiles;
  // The picture is downloaded at the frame's picture region, after the phase alignment.
  const cv::Mat picture = OpenClFrameDevice::Download(frame.rgb, frame.picture);
  output.rgb.upload(picture, stream);
  stream.waitForCompletion();  // `picture` goes with this call
  // At least 1/1 is reported, so a frame that produced no tiles still shows the progress as
  // complete.
  progress(std::max(output.tiles, 1), std::max(output.tiles, 1));
  const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // ordered_json keeps the keys in this order in the dumped text.
  output.profile_json = nlohmann::ordered_json{
      {"tile_count", output.tiles},
      {"owned_device_bytes", workspace.OwnedDeviceBytes()},
      {"wall_ms", wall_ms}}.dump();
  return output;
}

}  // namespace varnix::develop
