// The engine's entry points on OpenCL: the CUDA engine's plan and checks (tilegate/neural_engine_plan.h),
// the network from the OpenCL cache, the workspace, the packing of the CFA into the network input, the
// pass, and for the synchronous calls one wait on the queue.
#include "tilegate/opencl/opencl_neural_engine.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "opencl/context/devicore.h"
#include "opencl/context/opencl_api_counters.h"
#include "tilegate/neural_engine_plan.h"
#include "tilegate/opencl/opencl_kernel_call.h"

namespace varnix::OpenCL {
namespace {

using varnix::detail::GuardedEnqueue;
using varnix::detail::RunNeuralEngineSynchronously;
namespace engine_messages = varnix::detail::engine_messages;

// Every kernel in this file is looked up in this one program through KernelCall.
constexpr const char* kStructuralProgram = "raw_faldera_structural";
constexpr float kEncodeExponent = 0.45454544f;  // 1 / 2.2
// The inverse of kEncodeExponent, so decoding an encoded value v >= 0 gives v back up to float
// rounding.
constexpr float kDecodeExponent = 2.2f;

// Counts entries into WaitForQueue, whatever clFinish then returns. Only the ForTest functions
// read or reset it. It is atomic so that calls from several threads lose no counts.
std::atomic<uint64_t> g_host_sync_count{0};

// The program's FalderaCfaColors: the RGB code of each cell of one CFA period, row-major.
struct CfaColors {
  // Cells per side of one period; only the first period * period entries of `rgb` are filled.
  cl_int period;
  // Room for a period of up to 6, since row * period + col must stay below 36.
  cl_int rgb[36];
};

// Row-major fill: with a period of 2, cell (row 1, col 0) goes to rgb[2]. SetArg passes the struct
// as raw bytes, so its layout has to match the kernel's struct.
CfaColors ColorsOf(const RawCfaPattern& pattern) {
  // Value-initialised, so unused cells are 0 and no indeterminate bytes reach the kernel.
  CfaColors colors{};
  colors.period = CfaPeriod(pattern.kind);
  for (int row = 0; row < colors.period; ++row) {
    for (int col = 0; col < colors.period; ++col) colors.rgb[row * colors.period + col] = RgbColorAt(pattern, row, col);
  }
  return colors;
}

// One float per pixel, else `not_cfa`; rows that lie inside the buffer, else a layout error.
void RequireCfaImage(const OpenClImageView& cfa, const char* not_cfa) {
  // Emptiness and channel count are checked before the layout, so an empty view gets `not_cfa`,
  // not the layout error.
  if (cfa.empty() || cfa.channels != 1) throw std::runtime_error(not_cfa);
  if (!FitsItsBuffer(cfa)) throw std::runtime_error("Neural Engine: invalid OpenCL image layout");
}

void LaunchPowSigned(const OpenClImageView& image, float exponent) {
  // Returns before the channel check, so an empty view with any channel count is a no-op.
  if (image.empty()) return;
  if (image.channels != 1 && image.channels != 3) {
    throw std::runtime_error("Neural Engine gamma: only CV_32FC1/CV_32FC3 are supported");
  }
  if (!FitsItsBuffer(image)) throw std::runtime_error("Neural Engine gamma: invalid OpenCL image layout");
  // One work-item per float of a row. For example, a 3-channel image 100 wide gives 300 items per
  // row, rounded up to 320 by KernelCall's 32-wide groups.
  const int row_values = image.width * image.channels;
  // row_pitch is in bytes; dividing by 4 (sizeof(float)) gives the kernel its pitch in floats.
  opencl::KernelCall(kStructuralProgram, "faldera_pow_signed")
      .Args(image.buffer, static_cast<cl_int>(image.row_pitch / 4), row_values, image.height, exponent)
      .Enqueue(Devicore::Instance().Queue(), {static_cast<size_t>(row_values), static_cast<size_t>(image.height), 1},
               2);
}

// Loads the pattern's network, makes room in the workspace, packs the H x W input at `origin` (mirrored in
// the filter phase beyond the CFA) and queues the pass into the top-left of the workspace's image. False,
// with the cache's text in `result`, when the network cannot be loaded.
bool RunNetwork(const OpenClImageView& cfa, cv::Point origin, const RawCfaPattern& pattern, int H, int W,
                bool decode_output_gamma, const NeuralDemosaicOptions& options, NeuralDemosaicResult& result) {
  opencl::FalderaModelCache& cache = options.cache != nullptr ? *options.cache : opencl::FalderaModelCache::Instance();
  const FalderaVariant variant = VariantOf(pattern.kind);
  // A load failure returns before the workspace is touched, leaving only `result.error` set.
  if (!cache.EnsureLoaded(variant, options.model_dir)) {
    result.error = cache.LastError();
    return false;
  }
  // The Enqueue entry points reach this only inside GuardedEnqueue, which is handed the message
  // for a missing workspace.
  NeuralDemosaicWorkspace& workspace = *options.workspace;
  // This may replace the input and RGB buffers, so they are read only after this call.
  workspace.EnsureCapacity(variant, H, W);
  // One work-item per network input pixel (W x H). `origin` places the input in `cfa`, and
  // ColorsOf tells the kernel which colour each cell holds.
  opencl::KernelCall(kStructuralProgram, "faldera_pack_cfa_planes")
      .Args(cfa.buffer, static_cast<cl_int>(cfa.row_pitch / 4), cfa.height, cfa.width, origin.x, origin.y,
            ColorsOf(pattern), workspace.input_buffer(), H, W)
      .Enqueue(Devicore::Instance().Queue(), {static_cast<size_t>(W), static_cast<size_t>(H), 1}, 2);
  const OpenClFloatImage& rgb = workspace.rgb_buffer();
  const opencl::OpenClNetworkInput input{workspace.input_buffer(), H, W};
  // Both networks get the same arguments. decode_output_gamma is false for the whole frame, so its
  // output stays gamma-encoded, and true for tiles.
  if (variant == FalderaVariant::XTrans) {
    cache.XTrans().ForwardHwcChannelsLast(input, rgb.buffer(), rgb.row_pitch(), workspace.activation_slots(),
                                          decode_output_gamma);
  } else {
    cache.Bayer().ForwardHwcChannelsLast(input, rgb.buffer(), rgb.row_pitch(), workspace.activation_slots(),
                                         decode_output_gamma);
  }
  // True means the work is queued, not that it has run.
  return true;
}

// clFinish waits for everything on the shared queue, including work queued by other calls. The
// counter and NoteOpenClQueueFinish are updated even when the wait fails.
void WaitForQueue(const char* label) {
  ++g_host_sync_count;
  const cl_int error = clFinish(Devicore::Instance().Queue());
  NoteOpenClQueueFinish();
  if (error != CL_SUCCESS) throw std::runtime_error(std::string(label) + ": OpenCL error " + std::to_string(error));
}

}  // namespace

// output_offset is set before the network is loaded, so a failed result still carries it.
// `rgb_out` is assigned only once the pass is queued.
NeuralDemosaicResult EnqueueDemosaicWithNeuralEngine(const OpenClImageView& cfa, const RawCfaPattern& pattern,
                                                     OpenClFloatImage& rgb_out, const NeuralDemosaicOptions& options) {
  return GuardedEnqueue(options, engine_messages::kWholeFrameWithoutWorkspace, [&](NeuralDemosaicResult& result) {
    RequireCfaImage(cfa, engine_messages::kWholeFrameNotCfa);
    const varnix::detail::NeuralFramePlan plan = varnix::detail::PlanNeuralWholeFrame(pattern, cfa.height, cfa.width);
    result.output_offset = plan.output_offset;
    // A whole frame starts at (0, 0) and keeps its gamma encoding; FinishNeuralEngineRgb makes it
    // linear.
    if (!RunNetwork(cfa, cv::Point(0, 0), pattern, plan.rows, plan.cols, false, options, result)) return;
    rgb_out = options.workspace->rgb_buffer().Region(plan.out_w, plan.out_h);
    result.ok = true;
  });
}

// The lambda is given options that may differ from the caller's (`own`). The wait runs as a
// separate step after the enqueue.
NeuralDemosaicResult DemosaicWithNeuralEngine(const OpenClImageView& cfa, const RawCfaPattern& pattern,
                                              OpenClFloatImage& rgb_out, const NeuralDemosaicOptions& options) {
  return RunNeuralEngineSynchronously(
      options,
      [&](const NeuralDemosaicOptions& own) { return EnqueueDemosaicWithNeuralEngine(cfa, pattern, rgb_out, own); },
      [] { WaitForQueue("DemosaicWithNeuralEngine sync"); });
}

NeuralDemosaicResult EnqueueDemosaicStudentTileWithNeuralEngine(const OpenClImageView& cfa, cv::Point origin,
                                                                const RawCfaPattern& pattern, OpenClFloatImage& rgb_out,
                                                                const NeuralDemosaicOptions& options) {
  return GuardedEnqueue(options, engine_messages::kStudentTileWithoutWorkspace, [&](NeuralDemosaicResult& result) {
    RequireCfaImage(cfa, engine_messages::kStudentTileNotCfa);
    const varnix::detail::NeuralTilePolicy policy = varnix::detail::StudentTilePolicyOf(pattern.kind);
    // The tile's output pixel (0, 0) is input pixel origin + tile_border, hence the border width
    // as the offset.
    result.output_offset = policy.tile_border.width;
    // Throws inside the guarded lambda for a bad origin, before any network load or allocation.
    varnix::detail::RequirePhaseSafeTileOrigin(policy, origin);
    if (!RunNetwork(cfa, origin, pattern, policy.tile_input.height, policy.tile_input.width, true, options, result)) {
      return;
    }
    rgb_out = options.workspace->rgb_buffer().Region(policy.tile_output.width, policy.tile_output.height);
    result.ok = true;
  });
}

NeuralDemosaicResult DemosaicStudentTileWithNeuralEngine(const OpenClImageView& cfa, cv::Point origin,
                                                         const RawCfaPattern& pattern, OpenClFloatImage& rgb_out,
                                                         const NeuralDemosaicOptions& options) {
  return RunNeuralEngineSynchronously(
      options,
      [&](const NeuralDemosaicOptions& own) {
        return EnqueueDemosaicStudentTileWithNeuralEngine(cfa, origin, pattern, rgb_out, own);
      },
      [] { WaitForQueue("DemosaicStudentTileWithNeuralEngine sync"); });
}

// Every throw below is caught and turned into the record. `out` is assigned only at the very end,
// so a failure at any step leaves it unchanged.
NeuralEngineCfaPrep PrepareNeuralEngineCfa(const OpenClImageView& cfa, const RawCfaPattern& pattern,
                                           OpenClFloatImage& out) {
  NeuralEngineCfaPrep prep;
  try {
    RequireCfaImage(cfa, "Neural Engine preprocess requires a non-empty CV_32FC1 CFA image");
    const int min_extent = varnix::detail::NeuralMinExtent(pattern.kind);
    std::string error;
    const std::optional<NeuralAlignedGeometry> geometry =
        ComputeNeuralAlignedGeometry(pattern, cfa.width, cfa.height, min_extent, &error);
    // Geometry problems come back as text, not as an exception, and are reported unchanged.
    if (!geometry) {
      prep.error = error;
      return prep;
    }
    // A copy within one buffer may overlap: the result gets a buffer of its own unless `out` already is
    // one of this size. `target` keeps the source alive until the copy is queued, should it be `out`'s.
    OpenClFloatImage target = out;
    // Comparing buffers catches `out` sharing the CFA's buffer, where source and destination
    // rectangles could overlap.
    if (target.width() != geometry->width || target.height() != geometry->height || target.channels() != 1 ||
        target.buffer() == cfa.buffer) {
      target = OpenClFloatImage(geometry->width, geometry->height, 1, "OpenCL::PrepareNeuralEngineCfa");
    }
    // clEnqueueCopyBufferRect takes x in bytes and y in rows, so an offset_x of 1 becomes 4 bytes.
    const size_t source_origin[3] = {static_cast<size_t>(geometry->offset_x) * sizeof(float),
                                     static_cast<size_t>(geometry->offset_y), 0};
    const size_t destination_origin[3] = {0, 0, 0};
    const size_t region[3] = {static_cast<size_t>(geometry->width) * sizeof(float),
                              static_cast<size_t>(geometry->height), 1};
    // Slice pitches of 0 let OpenCL compute them from the row pitch for this depth-1 region.
    const cl_int code = clEnqueueCopyBufferRect(
        Devicore::Instance().Queue(), cfa.buffer, target.buffer(), source_origin, destination_origin, region,
        static_cast<size_t>(cfa.row_pitch), 0, static_cast<size_t>(target.row_pitch()), 0, 0, nullptr, nullptr);
    if (code != CL_SUCCESS) {
      throw std::runtime_error("OpenCL::PrepareNeuralEngineCfa: clEnqueueCopyBufferRect failed (OpenCL error " +
                               std::to_string(code) + ")");
    }
    // The gamma encoding runs in place on `target` after the copy is queued.
    LaunchPowSigned(target.view(), kEncodeExponent);
    out = target;
    prep.ok = true;
    prep.offset_y = geometry->offset_y;
    prep.offset_x = geometry->offset_x;
    prep.pattern = FalderaTrainingPattern(pattern.kind);
    prep.width = geometry->width;
    prep.height = geometry->height;
  } catch (const std::exception& error) {
    // Reset so no fields from a half-finished attempt survive next to the error.
    prep = NeuralEngineCfaPrep{};
    prep.error = error.what();
  }
  return prep;
}

void GammaEncodeImage(const OpenClImageView& image) { LaunchPowSigned(image, kEncodeExponent); }
void GammaDecodeImage(const OpenClImageView& image) { LaunchPowSigned(image, kDecodeExponent); }
// Whole-frame output is gamma-encoded, so finishing it is just a decode.
void FinishNeuralEngineRgb(const OpenClImageView& image) { GammaDecodeImage(image); }

uint64_t NeuralEngineHostSyncCountForTest() { return g_host_sync_count.load(); }
void ResetNeuralEngineHostSyncCountForTest() { g_host_sync_count = 0; }

}  // namespace varnix::OpenCL
