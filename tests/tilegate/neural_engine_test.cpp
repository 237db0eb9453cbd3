// The engine's entry points: whole frames against the independent reference (engine_reference.py),
// their failures as result texts, tile packing mirrored in the filter phase, host waits and allocations
// in a steady state and when a workspace grows under queued work, failed synchronous calls, and
// concurrent use. The asynchronous calls run in the deferred stream mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/deferred_streams.h"
#include "common/error_of.h"
#include "engine_fixtures.h"
#include "faldera/faldera_profiler.h"
#include "gpu_host/host_control.h"
#include "tilegate/cfa_mirror.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_engine_cfa.h"

namespace varnix::test {
namespace {

using CUDA::NeuralDemosaicOptions;
using CUDA::NeuralDemosaicResult;
using CUDA::NeuralDemosaicWorkspace;
using varnix::detail::MirrorInPhase;
using varnix::detail::Reflect101;

// The largest absolute difference divided by the largest absolute reference value, so 1e-4 is
// relative to the frame's peak. For example, got {1.0, 2.1} against want {1.0, 2.0} gives 0.1 /
// 2.0 = 0.05. It walks want's length, and an empty want gives 0/0, a NaN that fails any EXPECT_LT.
double RelativeError(const std::vector<float>& got, const std::vector<float>& want) {
  double error = 0.0;
  double scale = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    error = std::max(error, std::abs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::abs(static_cast<double>(want[i])));
  }
  return error / scale;
}

// A model cache of the test's own, loading the fixtures' random weights.
FalderaModelCache& FixtureCache() {
  // The loader ignores its options and always answers the fixture directory, so the first model
  // load also runs engine_reference.py through EngineFixtures. Being static, one cache serves
  // every test in the binary.
  static FalderaModelCache cache([](const FalderaLoadOptions&) { return EngineFixtures(); });
  return cache;
}

// The cache is fixed and only the workspace varies. A null workspace makes the enqueue calls fail
// (see the first failure case), while the synchronous wrappers then use one of their own.
NeuralDemosaicOptions OptionsWith(NeuralDemosaicWorkspace* workspace) {
  NeuralDemosaicOptions options;
  options.cache = &FixtureCache();
  options.workspace = workspace;
  return options;
}

// Any kind other than the text "xtrans" counts as Bayer.
RawCfaKind KindOf(const nlohmann::json& c) { return c["kind"] == "xtrans" ? RawCfaKind::XTrans : RawCfaKind::Bayer; }

// One case prepared and demosaiced on `stream`, queued: the images the work uses, and a copy of the
// output's valid region queued after it (empty when the call failed).
struct QueuedCase {
  // The images travel with the case because queued work still reads and writes them; callers keep
  // a QueuedCase alive until the stream has completed.
  gpu::DeviceImage cfa;
  gpu::DeviceImage prepared;
  gpu::DeviceImage output;
};

// Uploads "cfa_<case>", prepares it, checks the prepared geometry against the case's JSON, and
// queues the demosaic. It then queues a copy of the valid region on the same stream, so the copy
// runs after the demosaic. EXPECT rather than ASSERT lets a failed step still return, with an
// empty output.
QueuedCase EnqueueCase(const nlohmann::json& c, const nn::SafetensorsTensorMap& tensors,
                       NeuralDemosaicWorkspace& workspace, gpu::DeviceStream& stream) {
  const std::string name = c["case"];
  QueuedCase queued;
  queued.cfa = UploadCfa(tensors.tensors.at("cfa_" + name));
  const NeuralEngineCfaPrep prep = PrepareNeuralEngineCfa(
      queued.cfa, PatternOf(KindOf(c), c["rgb_codes"].get<std::vector<int>>()), queued.prepared, &stream);
  EXPECT_TRUE(prep.ok) << prep.error;
  EXPECT_EQ(prep.offset_y, c["offset_y"]);
  EXPECT_EQ(prep.offset_x, c["offset_x"]);
  EXPECT_EQ(prep.height, c["prepared_height"]);
  EXPECT_EQ(prep.width, c["prepared_width"]);
  gpu::DeviceImage rgb;
  const NeuralDemosaicResult result =
      CUDA::EnqueueDemosaicWithNeuralEngine(queued.prepared, prep.pattern, rgb, &stream, OptionsWith(&workspace));
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.output_offset, c["output_offset"]);
  // cv::Rect takes x, y, width, height, so width comes before height here.
  if (result.ok) rgb(cv::Rect(0, 0, c["output_width"], c["output_height"])).copyTo(queued.output, stream);
  return queued;
}

// The same, waited for: the output's valid region, downloaded.
std::vector<float> DemosaicCase(const nlohmann::json& c, const nn::SafetensorsTensorMap& tensors,
                                NeuralDemosaicWorkspace& workspace, gpu::DeviceStream& stream) {
  const QueuedCase queued = EnqueueCase(c, tensors, workspace, stream);
  // The wait comes before the emptiness check only so that a non-empty output is complete when it
  // is downloaded.
  stream.waitForCompletion();
  if (queued.output.empty()) return {};
  return DownloadRegion(queued.output, c["output_height"], c["output_width"]);
}

// Each case's valid region must match the reference within 1e-4 relative error.
TEST(NeuralEngine, WholeFramesMatchTheReferenceOfThePreparedMosaic) {
  DeferredStreamsScope deferred;
  const nn::SafetensorsTensorMap tensors = nn::LoadSafetensors(EngineFixtures() / "engine_cases.safetensors");
  NeuralDemosaicWorkspace workspace;
  gpu::DeviceStream stream;
  int checked = 0;
  for (const auto& c : EngineCases()) {
    SCOPED_TRACE(c["case"].get<std::string>());
    const std::vector<float> got = DemosaicCase(c, tensors, workspace, stream);
    EXPECT_LT(RelativeError(got, tensors.tensors.at("rgb_" + c["case"].get<std::string>()).data), 1e-4);
    ++checked;
  }
  // Pins the case count, so a truncated or empty case file cannot pass without checking anything.
  EXPECT_EQ(checked, 7);
}

// Each invalid call returns ok false with an exact text and still reports an output offset. A null
// stream is passed throughout.
TEST(NeuralEngine, FailuresComeBackAsResults) {
  NeuralDemosaicWorkspace workspace;
  const NeuralDemosaicOptions options = OptionsWith(&workspace);
  const gpu::DeviceImage cfa(40, 40, CV_32FC1);
  const RawCfaPattern bayer = FalderaTrainingPattern(RawCfaKind::Bayer);
  const RawCfaPattern xtrans = FalderaTrainingPattern(RawCfaKind::XTrans);
  gpu::DeviceImage rgb;
  const auto whole = [&](const gpu::DeviceImage& image, const RawCfaPattern& pattern, const NeuralDemosaicOptions& o) {
    return CUDA::EnqueueDemosaicWithNeuralEngine(image, pattern, rgb, nullptr, o);
  };
  const auto tile = [&](cv::Point origin, const RawCfaPattern& pattern, const NeuralDemosaicOptions& o) {
    return CUDA::EnqueueDemosaicStudentTileWithNeuralEngine(cfa, origin, pattern, rgb, nullptr, o);
  };
  // The offset column is what a failed call still reports. Failures decided before any geometry
  // report 0, and misaligned tile origins report a nonzero one.
  const struct {
    NeuralDemosaicResult result;
    int offset;
    const char* error;
  } cases[] = {
      {whole(cfa, bayer, NeuralDemosaicOptions{}), 0,
       "EnqueueDemosaicWithNeuralEngine requires options.workspace (async buffers must outlive enqueued work)"},
      {whole(gpu::DeviceImage(40, 40, CV_32FC3), bayer, options), 0,
       "Neural Engine requires a non-empty CV_32FC1 CFA image"},
      {whole(gpu::DeviceImage(35, 200, CV_32FC1), bayer, options), 0,
       "Neural Engine Bayer input is smaller than student minimum"},
      {whole(gpu::DeviceImage(19, 200, CV_32FC1), xtrans, options), 0,
       "Neural Engine X-Trans input is smaller than student minimum"},
      {tile({0, 0}, bayer, NeuralDemosaicOptions{}), 0,
       "EnqueueDemosaicStudentTileWithNeuralEngine requires options.workspace (async buffers must outlive enqueued "
       "work)"},
      {tile({-31, -31}, bayer, options), 31, "Student tile input origin is not CFA-period aligned (phase-unsafe)"},
      {tile({6, 3}, xtrans, options), 12, "Student tile input origin is not CFA-period aligned (phase-unsafe)"},
      {CUDA::EnqueueDemosaicStudentTileWithNeuralEngine(gpu::DeviceImage(), {0, 0}, bayer, rgb, nullptr, options), 0,
       "Student tile Neural Engine requires non-empty CV_32FC1 CFA"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.result.ok);
    EXPECT_EQ(c.result.error, c.error);
    EXPECT_EQ(c.result.output_offset, c.offset) << c.error;
  }
  // No failing call wrote the destination.
  EXPECT_TRUE(rgb.empty());

  // A missing model is the cache's text; the geometry is decided before it: 2000 x 3000 Bayer gives a
  // 1938 x 2938 output 31 pixels in, 101 x 80 one of 66 x 46 at 17, X-Trans 20 x 20 one at 9.
  FalderaModelCache empty([](const FalderaLoadOptions&) { return std::filesystem::path(); });
  // Only the cache changes, so these calls pass every geometry check and fail at the model lookup.
  NeuralDemosaicOptions no_model = options;
  no_model.cache = &empty;
  const std::string not_found =
      "Faldera model directory not found (set VARNIX_FALDERA_MODEL_DIR or pass FalderaLoadOptions::model_dir)";
  // Only the first tuple spells its type; the braced ones convert to it, so the list has one
  // element type.
  for (const auto& [rows, cols, pattern, offset] :
       {std::tuple{2000, 3000, bayer, 31}, {101, 80, bayer, 17}, {20, 20, xtrans, 9}}) {
    const NeuralDemosaicResult result = whole(gpu::DeviceImage(rows, cols, CV_32FC1), pattern, no_model);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, not_found);
    EXPECT_EQ(result.output_offset, offset) << rows << "x" << cols;
  }
  // These pin the geometry behind the offsets above. 2000 - 1938 = 62 = 2 x 31 and 3000 - 2938 =
  // 62, a 31-pixel margin on each side; 100 - 66 = 80 - 46 = 34 = 2 x 17. The first argument is
  // the axis being measured.
  EXPECT_EQ(BayerFaldera::OutputHeight(2000, 3000), 1938);
  EXPECT_EQ(BayerFaldera::OutputWidth(3000, 2000), 2938);
  EXPECT_EQ(BayerFaldera::OutputHeight(100, 80), 66);
  EXPECT_EQ(BayerFaldera::OutputWidth(80, 100), 46);
  // Origin (0, -32) is Bayer-period aligned, so this tile call also gets as far as the cache.
  EXPECT_EQ(tile({0, -32}, bayer, no_model).error, not_found);
}

// Mirroring about the first and last pixel: -1 in 5 gives 1, and 5 in 5 gives 2·5 - 2 - 5 = 3.
// Axes of 1 and 0 pixels map everything to 0. The 2^40 cases check 64-bit inputs: with n = 3 the
// mirror repeats every 4, so 2^40 gives 0 and -(2^40) - 1 gives 1.
TEST(NeuralEngine, Reflect101MirrorsWithoutRepeatingTheEdge) {
  const struct {
    int64_t v;
    int n, expected;
  } cases[] = {{-1, 5, 1},
               {5, 5, 3},
               {9, 5, 1},
               {0, 5, 0},
               {4, 5, 4},
               {-4, 5, 4},
               {-5, 5, 3},
               {12, 5, 4},
               {7, 1, 0},
               {-3, 0, 0},
               {-1, 2, 1},
               {2, 2, 0},
               {INT64_C(1) << 40, 3, 0},
               {-(INT64_C(1) << 40) - 1, 3, 1}};
  for (const auto& c : cases) EXPECT_EQ(Reflect101(c.v, c.n), c.expected) << c.v << " in " << c.n;
  // The same as mirroring step by step.
  for (int n = 2; n < 6; ++n) {
    for (int v = -25; v < 25; ++v) {
      int w = v;
      while (w < 0 || w >= n) w = w < 0 ? -w : 2 * n - 2 - w;
      EXPECT_EQ(Reflect101(v, n), w) << v << " in " << n;
    }
  }
}

// Beyond an axis, the pixel of v's filter phase nearest v's Reflect101 pixel (the later one on a tie):
// Reflect101 itself for a period of 2, and Reflect101 on an axis shorter than the period.
TEST(NeuralEngine, MirrorInPhaseTakesThePixelOfThePhaseNearestThePlainMirror) {
  // Worked case: v = -5, n = 12, period 6. The plain mirror is 5, and -5 is in phase 1, whose
  // pixels are 1 and 7, so 7 (distance 2) beats 1 (distance 4). 12 in 12 mirrors to 10; phase 0
  // has 0 and 6, giving 6.
  const struct {
    int64_t v;
    int n, period, expected;
  } cases[] = {{-1, 12, 6, 5},   {-2, 12, 6, 4},
               {-3, 12, 6, 3},   {-4, 12, 6, 2},
               {-5, 12, 6, 7},   {-6, 12, 6, 6},
               {12, 12, 6, 6},   {13, 12, 6, 7},
               {-100, 12, 6, 8}, {5, 12, 6, 5},
               {-1, 4, 6, 1},    {-1, 13, 2, 1},
               {13, 13, 2, 11},  {INT64_C(1) << 40, 13, 6, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(MirrorInPhase(c.v, c.n, c.period), c.expected) << c.v << " in " << c.n << ", period " << c.period;
  }
  // A brute-force check over many axes. The result lies on the axis, shares v's phase, and no
  // pixel of that phase (p from v's wrapped coordinate upward in steps of period) is nearer the
  // plain mirror. Axes start at one whole period.
  for (const int period : {2, 6}) {
    for (int n = period; n < 20; ++n) {
      for (int v = -45; v < 65; ++v) {
        // ASSERT inside the loops stops at the first mismatch instead of reporting thousands.
        SCOPED_TRACE(::testing::Message() << v << " in " << n << ", period " << period);
        const int got = MirrorInPhase(v, n, period);
        const int mirror = Reflect101(v, n);
        ASSERT_GE(got, 0);
        ASSERT_LT(got, n);
        ASSERT_EQ(WrapPatternCoord(got - v, period), 0);
        for (int p = WrapPatternCoord(v, period); p < n; p += period) {
          ASSERT_LE(std::abs(got - mirror), std::abs(p - mirror)) << "pixel " << p << " of the phase is nearer";
        }
        if (period == 2) {
          ASSERT_EQ(got, mirror);
        }
      }
    }
  }
}

// Beyond the image a tile reads, of the pixels in the same filter phase, the one nearest the plain mirror
// (Reflect101) pixel, so every tile pixel carries the pattern's colour of its own position: for Bayer
// that is the plain mirror pixel itself, for X-Trans one at most 4 pixels from it.
TEST(NeuralEngine, TilePackingMirrorsTheImageInTheFilterPhase) {
  // The tile is larger than the image on both axes, so every origin reads beyond at least two
  // edges. Origin (-60, 36), for instance, lies wholly left of the image and mostly below it.
  constexpr int kRows = 40, kCols = 50, kTileH = 48, kTileW = 60;  // sides that are no whole X-Trans periods
  cv::Mat host(kRows, kCols, CV_32FC1);
  for (int y = 0; y < kRows; ++y) {
    // Each value encodes its source pixel: 1 + 100y + x, with x < 50 so x never carries into the
    // hundreds. The +1 keeps every pixel nonzero, so a zero plane value means "no sample". The
    // largest value, 3950, is exact in float.
    for (int x = 0; x < kCols; ++x) host.at<float>(y, x) = 1.0f + y * 100.0f + x;
  }
  const gpu::DeviceImage cfa(host);
  cuda::nn::DeviceBuffer<float> buffer(3 * kTileH * kTileW);
  cuda::nn::DeviceTensor input = cuda::nn::DeviceTensor::Contiguous(buffer.data(), {1, 3, kTileH, kTileW});
  for (const RawCfaPattern& pattern :
       {FalderaTrainingPattern(RawCfaKind::Bayer), FalderaTrainingPattern(RawCfaKind::XTrans)}) {
    const int period = CfaPeriod(pattern.kind);
    // Every origin is a multiple of 6 and of 2 on both axes, so it is period-aligned for both
    // patterns.
    for (const cv::Point origin : {cv::Point(0, -32), cv::Point(-12, -6), cv::Point(24, 30), cv::Point(-60, 36)}) {
      CUDA::PackReflectPaddedCfaTile(cfa, origin, pattern, input, kTileH, kTileW, nullptr);
      std::vector<float> planes(buffer.size());
      ASSERT_EQ(cudaMemcpy(planes.data(), buffer.get(), buffer.bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
      for (int y = 0; y < kTileH; ++y) {
        for (int x = 0; x < kTileW; ++x) {
          const int vy = origin.y + y;
          const int vx = origin.x + x;
          SCOPED_TRACE(::testing::Message() << "period " << period << ", image pixel (" << vy << "," << vx << ")");
          // Exactly one of the three planes may hold a value, and it must be the pattern's colour
          // at the pixel's image coordinates, even outside the image.
          int colour = -1;
          float value = 0.0f;
          for (int k = 0; k < 3; ++k) {
            const float plane = planes[(k * kTileH + y) * kTileW + x];
            if (plane == 0.0f) continue;
            ASSERT_EQ(colour, -1) << "a second plane holds a value";
            colour = k;
            value = plane;
          }
          ASSERT_EQ(colour, RgbColorAt(pattern, vy, vx));
          // Decodes the source pixel. For example, 308 gives 307, that is row 3 and column 7.
          const int sy = static_cast<int>(value - 1.0f) / 100;
          const int sx = static_cast<int>(value - 1.0f) % 100;
          ASSERT_EQ(WrapPatternCoord(sy - vy, period), 0);
          ASSERT_EQ(WrapPatternCoord(sx - vx, period), 0);
          // The allowed distance from the plain mirror is period - 2: 0 for Bayer and 4 for
          // X-Trans.
          ASSERT_LE(std::abs(sy - Reflect101(vy, kRows)), period - 2);
          ASSERT_LE(std::abs(sx - Reflect101(vx, kCols)), period - 2);
        }
      }
    }
  }
  // Origin (0, -32): tile rows 0 to 31 are image rows 32 down to 1.
  CUDA::PackReflectPaddedCfaTile(cfa, {0, -32}, FalderaTrainingPattern(RawCfaKind::Bayer), input, kTileH, kTileW,
                                 nullptr);
  std::vector<float> planes(buffer.size());
  ASSERT_EQ(cudaMemcpy(planes.data(), buffer.get(), buffer.bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
  // Tile row y is image row y - 32, which Reflect101 maps to 32 - y. Column 7 lies inside the
  // image, and summing the planes yields the one sample.
  for (int y = 0; y < 32; ++y) {
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) sum += planes[(k * kTileH + y) * kTileW + 7];
    EXPECT_EQ(sum, host.at<float>(32 - y, 7)) << y;
  }

  const std::string shape = "PackReflectPaddedCfaTile: input_tensor shape must be [1,3,H,W]";
  EXPECT_EQ(ErrorOf([&] {
              // The tensor is 60 wide but the tile asks for 58, a shape mismatch.
              CUDA::PackReflectPaddedCfaTile(cfa, {0, 0}, RawCfaPattern{}, input, kTileH, kTileW - 2, nullptr);
            }),
            shape);
  EXPECT_EQ(ErrorOf([&] {
              // The tensor's height also mismatches here, yet the size text comes back, so tile
              // size is validated before shape.
              CUDA::PackReflectPaddedCfaTile(cfa, {0, 0}, RawCfaPattern{}, input, 0, kTileW, nullptr);
            }),
            "PackReflectPaddedCfaTile: invalid tile size");
  cuda::nn::DeviceTensor strided = input;
  // A stride of 2 on the innermost axis keeps the shape but breaks contiguity.
  strided.strides[3] = 2;
  EXPECT_EQ(ErrorOf([&] {
              CUDA::PackReflectPaddedCfaTile(cfa, {0, 0}, RawCfaPattern{}, strided, kTileH, kTileW, nullptr);
            }),
            "PackReflectPaddedCfaTile: input_tensor must be contiguous NCHW");
  EXPECT_EQ(ErrorOf([&] {
              CUDA::PackReflectPaddedCfaTile(gpu::DeviceImage(4, 4, CV_8UC1), {0, 0}, RawCfaPattern{}, input, kTileH,
                                             kTileW, nullptr);
            }),
            "PackReflectPaddedCfaTile requires non-empty CV_32FC1 CFA");

  gpu::DeviceImage copy(10, 12, CV_32FC1);
  // Only the rectangle's origin (-3, 35) shows in the check below; the whole 10 x 12 destination
  // is filled with the plain mirror. For example, row 35 + 6 = 41 maps to 2·40 - 2 - 41 = 37.
  CUDA::CopyReflectPaddedCfa(cfa, cv::Rect(-3, 35, 1, 1), copy, nullptr);
  cv::Mat copied;
  copy.download(copied);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 12; ++x) {
      EXPECT_EQ(copied.at<float>(y, x), host.at<float>(Reflect101(35 + y, kRows), Reflect101(x - 3, kCols)));
    }
  }
  gpu::DeviceImage none;
  EXPECT_EQ(ErrorOf([&] { CUDA::CopyReflectPaddedCfa(cfa, cv::Rect(0, 0, 1, 1), none, nullptr); }),
            "CopyReflectPaddedCfa requires non-empty CV_32FC1 matrices");
}

// After a first call has sized the workspace, identical calls allocate nothing, keep the
// workspace's generation, and never wait on the host.
TEST(NeuralEngine, SteadyStateQueuesWithoutAllocatingOrWaiting) {
  DeferredStreamsScope deferred;
  const nn::SafetensorsTensorMap tensors = nn::LoadSafetensors(EngineFixtures() / "engine_cases.safetensors");
  const gpu::DeviceImage cfa = UploadCfa(tensors.tensors.at("cfa_xtrans_training_25x26"));
  const RawCfaPattern xtrans = FalderaTrainingPattern(RawCfaKind::XTrans);
  NeuralDemosaicWorkspace workspace;
  gpu::DeviceStream stream;
  gpu::DeviceImage rgb;
  // The reset precedes even the sizing call, so the zero below covers all four calls.
  CUDA::ResetNeuralEngineHostSyncCountForTest();
  ASSERT_TRUE(CUDA::EnqueueDemosaicWithNeuralEngine(cfa, xtrans, rgb, &stream, OptionsWith(&workspace)).ok);
  const size_t made = gpu_host::TotalAllocationCount();
  const uint64_t generation = workspace.generation();
  for (int call = 0; call < 3; ++call) {
    ASSERT_TRUE(CUDA::EnqueueDemosaicWithNeuralEngine(cfa, xtrans, rgb, &stream, OptionsWith(&workspace)).ok);
  }
  EXPECT_EQ(gpu_host::TotalAllocationCount(), made);
  EXPECT_EQ(workspace.generation(), generation);
  EXPECT_EQ(CUDA::NeuralEngineHostSyncCountForTest(), 0u);
  // Lets rgb finish before it is compared with the synchronous result.
  stream.waitForCompletion();

  // Each successful synchronous call waits once; a failed one (nothing queued) does not.
  gpu::DeviceImage own;
  // With no workspace given, the wrapper uses its own and waits once before returning.
  const NeuralDemosaicResult sync = CUDA::DemosaicWithNeuralEngine(cfa, xtrans, own, &stream, OptionsWith(nullptr));
  ASSERT_TRUE(sync.ok) << sync.error;
  EXPECT_EQ(CUDA::NeuralEngineHostSyncCountForTest(), 1u);
  EXPECT_EQ(DownloadRegion(own, 2, 2), DownloadRegion(rgb, 2, 2)) << "the wrapper's own workspace outlives it";
  // An empty image fails validation with nothing queued, so the count stays at 1.
  EXPECT_FALSE(CUDA::DemosaicWithNeuralEngine(gpu::DeviceImage(), xtrans, own, &stream, OptionsWith(nullptr)).ok);
  EXPECT_EQ(CUDA::NeuralEngineHostSyncCountForTest(), 1u);
  // A null stream still counts one wait.
  ASSERT_TRUE(CUDA::DemosaicWithNeuralEngine(cfa, xtrans, own, nullptr, OptionsWith(nullptr)).ok);
  EXPECT_EQ(CUDA::NeuralEngineHostSyncCountForTest(), 2u);
}

// One workspace serves whatever comes next, another network or a larger frame, while the pass before is
// still queued: an arena that must grow under that pass's slots first waits for the workspace's stream
// (a counted host wait); then the outputs are the reference's.
TEST(NeuralEngine, AWorkspaceGrowsForAnotherNetworkOrALargerFrameUnderQueuedWork) {
  DeferredStreamsScope deferred;
  const nn::SafetensorsTensorMap tensors = nn::LoadSafetensors(EngineFixtures() / "engine_cases.safetensors");
  std::map<std::string, nlohmann::json> cases;
  for (const auto& c : EngineCases()) cases[c["case"]] = c;
  NeuralDemosaicWorkspace workspace;
  gpu::DeviceStream stream;
  CUDA::ResetNeuralEngineHostSyncCountForTest();
  // The order switches network (Bayer to X-Trans), then frame size, so each call needs a larger
  // arena while the previous pass is still queued.
  const char* const order[] = {"bayer_training_37x41", "xtrans_shift_1_2_47x53", "bayer_rggb_101x80"};
  // Kept until after the wait, since the queued passes still use these images.
  std::vector<QueuedCase> queued;
  uint64_t arena = 0;
  for (const char* name : order) {
    SCOPED_TRACE(name);
    queued.push_back(EnqueueCase(cases.at(name), tensors, workspace, stream));
    EXPECT_GT(workspace.activation_workspace().arena.capacity_bytes(), arena) << "every case grows the arena";
    arena = workspace.activation_workspace().arena.capacity_bytes();
  }
  // Two growths happened under queued slots, and each waited once.
  EXPECT_EQ(CUDA::NeuralEngineHostSyncCountForTest(), 2u) << "the first call had no slots to wait for";
  stream.waitForCompletion();
  for (size_t i = 0; i < queued.size(); ++i) {
    const nlohmann::json& c = cases.at(order[i]);
    ASSERT_FALSE(queued[i].output.empty()) << order[i];
    EXPECT_LT(RelativeError(DownloadRegion(queued[i].output, c["output_height"], c["output_width"]),
                            tensors.tensors.at(std::string("rgb_") + order[i]).data),
              1e-4)
        << order[i];
  }
}

// A synchronous call that fails after it queued work on its own workspace releases that workspace only
// once the work has run: here the pass throws on the caller's open profiler range after the packing.
TEST(NeuralEngine, AFailedSynchronousCallWaitsBeforeReleasingItsOwnWorkspace) {
  DeferredStreamsScope deferred;
  const gpu::DeviceImage cfa(cv::Mat(60, 60, CV_32FC1, cv::Scalar(0.5)));
  const RawCfaPattern xtrans = FalderaTrainingPattern(RawCfaKind::XTrans);
  gpu::DeviceStream stream;
  FalderaProfiler profiler;
  // The caller's open PackConv range makes the engine's own PackConv range throw, after the
  // packing has been queued.
  const FalderaProfilerScope scope(&profiler);
  profiler.BeginRange(FalderaProfileRange::PackConv, gpu::StreamHandle(stream));
  gpu::DeviceImage rgb;
  const NeuralDemosaicResult results[] = {
      CUDA::DemosaicWithNeuralEngine(cfa, xtrans, rgb, &stream, OptionsWith(nullptr)),
      CUDA::DemosaicStudentTileWithNeuralEngine(cfa, {-12, -12}, xtrans, rgb, &stream, OptionsWith(nullptr)),
  };
  for (const NeuralDemosaicResult& result : results) {
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "FalderaProfiler: nested range pack_conv");
  }
  // cudaStreamQuery reports cudaSuccess only once all queued work has finished. It runs before the
  // test's own wait, so the failed calls must have waited themselves.
  EXPECT_EQ(cudaStreamQuery(gpu::StreamHandle(stream)), cudaSuccess) << "the queued work has run";
  stream.waitForCompletion();
  // Closes the range this test opened on the profiler.
  profiler.EndRange(FalderaProfileRange::PackConv, gpu::StreamHandle(stream));
}

// Two threads, each with its own workspace and stream, split the cases by index parity. Their
// outputs must equal the sequential ones exactly, not just within tolerance.
TEST(NeuralEngine, ConcurrentCallersWithTheirOwnWorkspacesAgreeWithSequentialOnes) {
  DeferredStreamsScope deferred;
  const nn::SafetensorsTensorMap tensors = nn::LoadSafetensors(EngineFixtures() / "engine_cases.safetensors");
  const auto cases = EngineCases();
  std::vector<std::vector<float>> sequential(cases.size());
  {
    NeuralDemosaicWorkspace workspace;
    gpu::DeviceStream stream;
    for (size_t i = 0; i < cases.size(); ++i) {
      sequential[i] = DemosaicCase(cases[i], tensors, workspace, stream);
    }
  }
  // Sized up front, so each thread writes only its own elements and the vector never reallocates.
  std::vector<std::vector<float>> concurrent(cases.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      NeuralDemosaicWorkspace workspace;
      gpu::DeviceStream stream;
      for (size_t i = t; i < cases.size(); i += 2) {
        concurrent[i] = DemosaicCase(cases[i], tensors, workspace, stream);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(concurrent[i], sequential[i]) << cases[i]["case"];
}

}  // namespace
}  // namespace varnix::test
