#include "tools/develop/opencl_neural_demosaic.h"

#include <CL/cl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

#include "opencl/context/devicore.h"
#include "opencl/programs/opencl_runtime.h"
#include "tilegate/opencl/opencl_neural_engine.h"
#include "tools/develop/demosaic_plan.h"
#include "tools/develop/develop_error.h"

namespace varnix::develop {
namespace {

using OpenCL::OpenClFloatImage;
using OpenCL::OpenClImageView;

void Check(const OpenCL::NeuralDemosaicResult& result) {
  if (!result.ok) throw std::runtime_error("neural demosaic: " + result.error);
}

void CheckCl(cl_int code, const char* call) {
  if (code != CL_SUCCESS) {
    throw std::runtime_error(std::string("neural demosaic: ") + call + " failed (OpenCL error " + std::to_string(code) +
                             ")");
  }
}

// A size x size rectangle of pixels from `from` at `from_at` to `to` at `to_at` (one buffer may be both
// when the rectangles do not overlap); queued.
void CopyRect(const OpenClImageView& from, cv::Point from_at, const OpenClImageView& to, cv::Point to_at,
              cv::Size size) {
  const size_t pixel = sizeof(float) * static_cast<size_t>(from.channels);
  const size_t source[3] = {from_at.x * pixel, static_cast<size_t>(from_at.y), 0};
  const size_t destination[3] = {to_at.x * pixel, static_cast<size_t>(to_at.y), 0};
  const size_t region[3] = {size.width * pixel, static_cast<size_t>(size.height), 1};
  CheckCl(clEnqueueCopyBufferRect(Devicore::Instance().Queue(), from.buffer, to.buffer, source, destination, region,
                                  static_cast<size_t>(from.row_pitch), 0, static_cast<size_t>(to.row_pitch), 0, 0,
                                  nullptr, nullptr),
          "clEnqueueCopyBufferRect");
}

// `source` of an RGB image into `picture` (CV_32FC3) at `at`, once the queue has run up to here.
void ReadRect(const OpenClImageView& from, const cv::Rect& source, cv::Mat& picture, cv::Point at) {
  constexpr size_t kPixel = 3 * sizeof(float);
  const size_t buffer_origin[3] = {source.x * kPixel, static_cast<size_t>(source.y), 0};
  const size_t host_origin[3] = {at.x * kPixel, static_cast<size_t>(at.y), 0};
  const size_t region[3] = {source.width * kPixel, static_cast<size_t>(source.height), 1};
  CheckCl(clEnqueueReadBufferRect(Devicore::Instance().Queue(), from.buffer, CL_TRUE, buffer_origin, host_origin,
                                  region, static_cast<size_t>(from.row_pitch), 0, picture.step, 0, picture.data, 0,
                                  nullptr, nullptr),
          "clEnqueueReadBufferRect");
}

// `prepared` with `pad` pixels on every side, each a copy of MirrorInPhase's pixel: whole columns
// first, then rows across the full width.
OpenClFloatImage PadInPhase(const OpenClFloatImage& prepared, int pad, int period) {
  const int cols = prepared.width();
  const int rows = prepared.height();
  OpenClFloatImage padded(cols + 2 * pad, rows + 2 * pad, 1, "neural demosaic: padded mosaic");
  CopyRect(prepared.view(), {0, 0}, padded.view(), {pad, pad}, {cols, rows});
  for (int k = 1; k <= pad; ++k) {
    for (const int x : {-k, cols - 1 + k}) {
      CopyRect(prepared.view(), {MirrorInPhase(x, cols, period), 0}, padded.view(), {pad + x, pad}, {1, rows});
    }
  }
  for (int k = 1; k <= pad; ++k) {
    for (const int y : {-k, rows - 1 + k}) {
      CopyRect(padded.view(), {0, pad + MirrorInPhase(y, rows, period)}, padded.view(), {0, pad + y},
               {padded.width(), 1});
    }
  }
  return padded;
}

// The whole frame, padded by the trained tile padding on every side (whole periods, in phase) so that
// the picture's edge pixels get the network's full context.
cv::Mat DemosaicWholeFrame(const OpenClFloatImage& prepared, const RawCfaPattern& pattern, const DemosaicPlan& plan,
                           const OpenCL::NeuralDemosaicOptions& options) {
  const int pad = plan.policy.tile_pad.width;
  const OpenClFloatImage padded = PadInPhase(prepared, pad, plan.policy.cfa_period);
  OpenClFloatImage network_rgb;
  const OpenCL::NeuralDemosaicResult result =
      OpenCL::EnqueueDemosaicWithNeuralEngine(padded.view(), pattern, network_rgb, options);
  Check(result);
  // Output pixel (0, 0) is padded pixel (offset, offset), which is picture pixel (offset - pad, offset - pad).
  const cv::Rect picture(pad - result.output_offset, pad - result.output_offset, prepared.width(), prepared.height());
  if (picture.x < 0 || (picture & cv::Rect(0, 0, network_rgb.width(), network_rgb.height())) != picture) {
    throw std::runtime_error("neural demosaic: the network's output does not cover the padded picture");
  }
  OpenCL::FinishNeuralEngineRgb(network_rgb.view());
  cv::Mat rgb(prepared.height(), prepared.width(), CV_32FC3);
  ReadRect(network_rgb.view(), picture, rgb, {0, 0});
  return rgb;
}

// Tile after tile: each tile's owned part is read into the picture before the next tile reuses the
// workspace.
cv::Mat DemosaicTiles(const OpenClFloatImage& prepared, const RawCfaPattern& pattern, const DemosaicPlan& plan,
                      const OpenCL::NeuralDemosaicOptions& options, const DemosaicProgress& progress) {
  cv::Mat rgb(prepared.height(), prepared.width(), CV_32FC3);
  const int total = static_cast<int>(plan.tiles.size());
  for (int i = 0; i < total; ++i) {
    const DemosaicTile& tile = plan.tiles[i];
    OpenClFloatImage output;
    Check(OpenCL::EnqueueDemosaicStudentTileWithNeuralEngine(prepared.view(), tile.origin, pattern, output, options));
    ReadRect(output.view(), tile.Source(plan.policy), rgb, tile.owned.tl());
    progress(i + 1, total);
  }
  return rgb;
}

}  // namespace

void OpenClNeuralDemosaic::LoadNetwork(RawCfaKind kind) {
  InitializeOpenClRuntime(OpenClInitializationOptions{});
  opencl::FalderaModelCache& cache = opencl::FalderaModelCache::Instance();
  if (!cache.EnsureLoaded(kind == RawCfaKind::XTrans ? FalderaVariant::XTrans : FalderaVariant::Bayer, {})) {
    throw DevelopError(ExitCode::kWeightsMissing, cache.LastError());
  }
}

DemosaicOutput OpenClNeuralDemosaic::Demosaic(const cv::Mat& cfa, const RawCfaPattern& pattern,
                                              gpu::DeviceStream& stream, const DemosaicProgress& progress) {
  const auto start = std::chrono::steady_clock::now();
  InitializeOpenClRuntime(OpenClInitializationOptions{});
  const PhaseAlignedMosaic aligned = AlignToTrainingPhase(cfa, pattern);
  const cv::Mat& mosaic = aligned.mosaic;
  opencl::ClDeviceBuffer buffer(mosaic.total() * sizeof(float), "neural demosaic: mosaic");
  buffer.Write(mosaic.ptr<float>(), mosaic.total(), "neural demosaic: mosaic");
  OpenCL::NeuralDemosaicWorkspace workspace;
  OpenCL::NeuralDemosaicOptions options;
  options.workspace = &workspace;

  OpenClFloatImage prepared;
  const NeuralEngineCfaPrep prep = OpenCL::PrepareNeuralEngineCfa(
      {buffer.get(), mosaic.cols, mosaic.rows, 1, static_cast<int64_t>(mosaic.step)}, aligned.pattern, prepared);
  if (!prep.ok) throw std::runtime_error("neural demosaic: " + prep.error);
  DemosaicOutput output;
  const DemosaicPlan plan = PlanNeuralDemosaic(pattern.kind, cv::Size(prep.width, prep.height));
  output.tiles = static_cast<int>(plan.tiles.size());
  cv::Mat rgb;
  if (plan.whole_frame()) {
    rgb = DemosaicWholeFrame(prepared, prep.pattern, plan, options);
    progress(1, 1);
  } else {
    rgb = DemosaicTiles(prepared, prep.pattern, plan, options, progress);
  }
  output.rgb.upload(rgb(aligned.picture), stream);
  stream.waitForCompletion();  // `rgb` goes with this call
  const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  output.profile_json = nlohmann::ordered_json{{"tile_count", output.tiles},
                                               {"owned_device_bytes", workspace.OwnedDeviceBytes()},
                                               {"wall_ms", wall_ms}}
                            .dump();
  return output;
}

}  // namespace varnix::develop
