#include "tools/develop/cuda_neural_demosaic.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "faldera/faldera_model_cache.h"
#include "faldera/faldera_profiler.h"
#include "tilegate/cuda_frame_device.h"
#include "tilegate/neural_demosaic_workspace.h"
#include "tilegate/neural_frame_driver.h"
#include "tools/develop/develop_error.h"

namespace varnix::develop {
namespace {

// The profiler's JSON object. Nothing here counts kernel launches, so their counts, zero, are left out
// rather than read as measurements.
std::string ProfileJson(const FalderaProfiler& profiler) {
  nlohmann::ordered_json profile = nlohmann::ordered_json::parse("{" + profiler.ToJsonObjectBody() + "}");
  for (const char* key : {"kernel_launches_per_tile", "kernel_launches_per_frame"}) {
    if (profile.value(key, 0) == 0) profile.erase(key);
  }
  return profile.dump();
}

}  // namespace

void CudaNeuralDemosaic::LoadNetwork(RawCfaKind kind) {
  FalderaModelCache& cache = FalderaModelCache::Instance();
  if (!cache.EnsureLoaded(VariantOf(kind), {})) {
    throw DevelopError(ExitCode::kWeightsMissing, cache.LastError());
  }
}

DemosaicOutput CudaNeuralDemosaic::Demosaic(const cv::Mat& cfa, const RawCfaPattern& pattern, gpu::DeviceStream& stream,
                                            const DemosaicProgress& progress) {
  const PhaseAlignedMosaic aligned = AlignToTrainingPhase(cfa, pattern);
  CUDA::NeuralDemosaicWorkspace workspace;
  CUDA::NeuralDemosaicOptions options;
  options.workspace = &workspace;
  CudaFrameDevice device(stream, options);
  const CudaFrameDevice::Image mosaic = device.Upload(aligned.mosaic);
  FalderaProfiler profiler;
  DemosaicOutput output;
  {
    FalderaProfilerScope scope(&profiler);
    profiler.BeginFrame(gpu::StreamHandle(stream));
    const DemosaicedFrame<CudaFrameDevice> frame =
        DemosaicFrame(device, mosaic, aligned.pattern, aligned.picture, progress);
    output.tiles = frame.tiles;
    output.rgb = frame.rgb(frame.picture);
    profiler.EndFrame(gpu::StreamHandle(stream));
    // The frame's one host wait: the profiler's wall time runs to its end. The driver's waits for
    // progress are kept from the profiler, whose wall time ends with its first host wait.
    profiler.BeginHostStreamWait();
    stream.waitForCompletion();
    profiler.EndHostStreamWait();
    progress(std::max(output.tiles, 1), std::max(output.tiles, 1));
  }
  profiler.SetWorkspaceBytes(workspace.activation_workspace().arena.capacity_bytes(), workspace.OwnedDeviceBytes());
  profiler.Finalize();
  output.profile_json = ProfileJson(profiler);
  return output;
}

}  // namespace varnix::develop
