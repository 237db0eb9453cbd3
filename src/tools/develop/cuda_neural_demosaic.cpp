#include "tools/develop/cuda_neural_demosaic.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "faldera/faldera_model_cache.h"
#include "faldera/faldera_profiler.h"
#include "include/gpu/cuda_portability.h"
#include "include/gpu/stream_keep_alive.h"
#include "tilegate/neural_demosaic_workspace.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_engine_cfa.h"
#include "tools/develop/demosaic_plan.h"
#include "tools/develop/develop_error.h"

namespace varnix::develop {
namespace {

void Check(const CUDA::NeuralDemosaicResult& result) {
  if (!result.ok) throw std::runtime_error("neural demosaic: " + result.error);
}

void CheckCudaCall(cudaError_t error, const char* call) {
  if (error != cudaSuccess) {
    throw std::runtime_error(std::string("neural demosaic: ") + call + ": " + cudaGetErrorString(error));
  }
}

// A point in the stream's queued work the host can wait for without draining the queue.
class StreamMark {
 public:
  StreamMark() { CheckCudaCall(cudaEventCreateWithFlags(&event_, cudaEventDisableTiming), "cudaEventCreate"); }
  ~StreamMark() { static_cast<void>(cudaEventDestroy(event_)); }
  StreamMark(const StreamMark&) = delete;
  StreamMark& operator=(const StreamMark&) = delete;

  void Record(gpu::DeviceStream& stream) {
    CheckCudaCall(cudaEventRecord(event_, gpu::StreamHandle(stream)), "cudaEventRecord");
  }
  void Wait() { CheckCudaCall(cudaEventSynchronize(event_), "cudaEventSynchronize"); }

 private:
  cudaEvent_t event_ = nullptr;
};

// `prepared` with `pad` pixels on every side, each a copy of MirrorInPhase's pixel: whole rows and
// columns copied, columns first, then rows across the full width.
gpu::DeviceImage PadInPhase(const gpu::DeviceImage& prepared, int pad, int period, gpu::DeviceStream& stream) {
  gpu::DeviceImage padded(prepared.rows + 2 * pad, prepared.cols + 2 * pad, CV_32FC1);
  gpu::DeviceImage centre = padded(cv::Rect(pad, pad, prepared.cols, prepared.rows));
  prepared.copyTo(centre, stream);
  for (int k = 1; k <= pad; ++k) {
    for (const int x : {-k, prepared.cols - 1 + k}) {
      gpu::DeviceImage column = padded(cv::Rect(pad + x, pad, 1, prepared.rows));
      prepared(cv::Rect(MirrorInPhase(x, prepared.cols, period), 0, 1, prepared.rows)).copyTo(column, stream);
    }
  }
  for (int k = 1; k <= pad; ++k) {
    for (const int y : {-k, prepared.rows - 1 + k}) {
      gpu::DeviceImage row = padded(cv::Rect(0, pad + y, padded.cols, 1));
      padded(cv::Rect(0, pad + MirrorInPhase(y, prepared.rows, period), padded.cols, 1)).copyTo(row, stream);
    }
  }
  return padded;
}

// The whole frame, padded by the trained tile padding on every side (whole periods, in phase) so that
// the picture's edge pixels get the network's full context.
gpu::DeviceImage DemosaicWholeFrame(const gpu::DeviceImage& prepared, const RawCfaPattern& pattern,
                                    const DemosaicPlan& plan, const CUDA::NeuralDemosaicOptions& options,
                                    gpu::DeviceStream& stream) {
  const int pad = plan.policy.tile_pad.width;
  const gpu::DeviceImage padded = PadInPhase(prepared, pad, plan.policy.cfa_period, stream);
  gpu::DeviceImage network_rgb;
  const CUDA::NeuralDemosaicResult result =
      CUDA::EnqueueDemosaicWithNeuralEngine(padded, pattern, network_rgb, &stream, options);
  Check(result);
  // Output pixel (0, 0) is padded pixel (offset, offset), which is picture pixel (offset - pad, offset - pad).
  const cv::Rect picture(pad - result.output_offset, pad - result.output_offset, prepared.cols, prepared.rows);
  if (picture.x < 0 || (picture & cv::Rect(0, 0, network_rgb.cols, network_rgb.rows)) != picture) {
    throw std::runtime_error("neural demosaic: the network's output does not cover the padded picture");
  }
  gpu::DeviceImage rgb = network_rgb(picture);
  FalderaProfiledRange finish(FalderaProfileRange::PhaseCropLinear, gpu::StreamHandle(stream));
  FinishNeuralEngineRgb(rgb, &stream);
  finish.End();
  // The padded copy goes once the stream is done with it; the image keeps the workspace's RGB alive.
  gpu::StreamKeepAlive keep(gpu::StreamHandle(stream));
  keep.Keep(padded);
  return rgb;
}

// Tile after tile on the stream: the workspace's buffers are reused in stream order, so the host only
// follows the work, one tile behind, to report progress. These waits are kept from the profiler, whose
// wall time ends with its first host wait: that is the wait for the whole frame.
gpu::DeviceImage DemosaicTiles(const gpu::DeviceImage& prepared, const RawCfaPattern& pattern,
                               const DemosaicPlan& plan, const CUDA::NeuralDemosaicOptions& options,
                               gpu::DeviceStream& stream, const DemosaicProgress& progress) {
  gpu::DeviceImage rgb(prepared.rows, prepared.cols, CV_32FC3);
  const int total = static_cast<int>(plan.tiles.size());
  StreamMark marks[2];
  for (int i = 0; i < total; ++i) {
    const DemosaicTile& tile = plan.tiles[i];
    gpu::DeviceImage output;
    Check(CUDA::EnqueueDemosaicStudentTileWithNeuralEngine(prepared, tile.origin, pattern, output, &stream, options));
    gpu::DeviceImage destination = rgb(tile.owned);
    FalderaProfiledRange copy(FalderaProfileRange::OwnedRoiCopy, gpu::StreamHandle(stream));
    output(tile.Source(plan.policy)).copyTo(destination, stream);
    copy.End();
    marks[i % 2].Record(stream);
    if (i > 0) {
      marks[(i - 1) % 2].Wait();
      progress(i, total);
    }
  }
  return rgb;
}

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
  if (!cache.EnsureLoaded(kind == RawCfaKind::XTrans ? FalderaVariant::XTrans : FalderaVariant::Bayer, {})) {
    throw DevelopError(ExitCode::kWeightsMissing, cache.LastError());
  }
}

DemosaicOutput CudaNeuralDemosaic::Demosaic(const cv::Mat& cfa, const RawCfaPattern& pattern,
                                            gpu::DeviceStream& stream, const DemosaicProgress& progress) {
  const PhaseAlignedMosaic aligned = AlignToTrainingPhase(cfa, pattern);
  gpu::DeviceImage mosaic;
  mosaic.upload(aligned.mosaic, stream);
  CUDA::NeuralDemosaicWorkspace workspace;
  CUDA::NeuralDemosaicOptions options;
  options.workspace = &workspace;
  FalderaProfiler profiler;
  DemosaicOutput output;
  {
    FalderaProfilerScope scope(&profiler);
    profiler.BeginFrame(gpu::StreamHandle(stream));
    gpu::DeviceImage prepared;
    FalderaProfiledRange crop(FalderaProfileRange::PhaseCropLinear, gpu::StreamHandle(stream));
    const NeuralEngineCfaPrep prep = PrepareNeuralEngineCfa(mosaic, aligned.pattern, prepared, &stream);
    crop.End();
    if (!prep.ok) throw std::runtime_error("neural demosaic: " + prep.error);
    const DemosaicPlan plan = PlanNeuralDemosaic(pattern.kind, cv::Size(prep.width, prep.height));
    output.tiles = static_cast<int>(plan.tiles.size());
    const gpu::DeviceImage rgb = plan.whole_frame() ? DemosaicWholeFrame(prepared, prep.pattern, plan, options, stream)
                                                    : DemosaicTiles(prepared, prep.pattern, plan, options, stream, progress);
    output.rgb = rgb(aligned.picture);
    profiler.EndFrame(gpu::StreamHandle(stream));
    // The frame's one host wait: the profiler's wall time runs to its end.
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
