// The shipped weight files through the engine as a raw frame meets it: the linear mosaic of a validation
// crop (tests/faldera/data) in the camera's phase is aligned, gamma-encoded, packed, run and decoded by the
// whole-frame entry points, and comes out as the training framework computed it for the aligned mosaic;
// a student tile is as good along the picture's edges, where it reads mirrored pixels, as inside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_fixtures.h"
#include "faldera/network_pass.h"
#include "faldera/validation_crop.h"
#include "smooth_picture_edges.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_engine_cfa.h"
#include "tilegate/neural_tile_policy.h"

namespace varnix::test {
namespace {

// The mosaic with `dy` rows and `dx` columns of another phase in front, and the pattern the camera then
// reports: the engine has to find the training phase again.
struct CameraFrame {
  gpu::DeviceImage cfa;
  RawCfaPattern pattern;
};

CameraFrame InCameraPhase(const nn::SafetensorsTensor& mosaic, RawCfaKind kind, int dy, int dx) {
  const int rows = static_cast<int>(mosaic.shape[0]);
  const int cols = static_cast<int>(mosaic.shape[1]);
  cv::Mat frame(rows + dy, cols + dx, CV_32FC1, cv::Scalar(0.25));
  cv::Mat(rows, cols, CV_32FC1, const_cast<float*>(mosaic.data.data())).copyTo(frame(cv::Rect(dx, dy, cols, rows)));
  const RawCfaPattern training = FalderaTrainingPattern(kind);
  const int period = CfaPeriod(kind);
  std::vector<int> codes;
  for (int y = 0; y < period; ++y) {
    for (int x = 0; x < period; ++x) codes.push_back(RgbColorAt(training, y - dy, x - dx));
  }
  return {gpu::DeviceImage(frame), PatternOf(kind, codes)};
}

std::vector<float> Linear(std::vector<float> gamma_encoded) {
  for (float& v : gamma_encoded) v = std::copysign(std::pow(std::fabs(v), 2.2f), v);
  return gamma_encoded;
}

TEST(ShippedWeightsThroughTheEngine, ComputeWhatTheTrainingFrameworkComputed) {
  ASSERT_EQ(unsetenv("VARNIX_FALDERA_MODEL_DIR"), 0);
  FalderaModelCache cache;  // the real model search: the build's copy beside the test program
  CUDA::NeuralDemosaicOptions options;
  options.cache = &cache;
  const struct {
    RawCfaKind kind;
    const char* variant;
    int dy;
    int dx;
  } cases[] = {{RawCfaKind::Bayer, "bayer", 1, 1}, {RawCfaKind::XTrans, "xtrans", 2, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    const nn::SafetensorsTensorMap crop = ValidationCrop(c.variant);
    const nn::SafetensorsTensor& want = crop.tensors.at("rgb");  // gamma-encoded, as the network computes
    const CameraFrame frame = InCameraPhase(crop.tensors.at("cfa"), c.kind, c.dy, c.dx);
    gpu::DeviceImage prepared;
    const NeuralEngineCfaPrep prep = PrepareNeuralEngineCfa(frame.cfa, frame.pattern, prepared, nullptr);
    ASSERT_TRUE(prep.ok) << prep.error;
    ASSERT_EQ(prep.offset_y, c.dy);
    ASSERT_EQ(prep.offset_x, c.dx);
    gpu::DeviceImage rgb;
    const CUDA::NeuralDemosaicResult result =
        CUDA::DemosaicWithNeuralEngine(prepared, prep.pattern, rgb, nullptr, options);
    ASSERT_TRUE(result.ok) << result.error;
    // The framework's window starts at the networks' natural border, as the engine's does at this size.
    ASSERT_EQ(result.output_offset, (prep.height - static_cast<int>(want.shape[0])) / 2);
    FinishNeuralEngineRgb(rgb, nullptr);
    const std::vector<float> got =
        DownloadRegion(rgb, static_cast<int>(want.shape[0]), static_cast<int>(want.shape[1]));
    EXPECT_LT(RelativeError(got, Linear(want.data)), 1e-4);
  }
}

// Mirrored in the filter phase, the pixels beyond the picture keep the X-Trans pattern the network was
// trained on. (Mirrored plainly, row -1 reads row 1, of another colour, and the first rows' error is
// over a hundred times the interior's.) An in-phase pixel lies up to three pixels from the true mirror
// position, so the outermost lines stay a few times the interior's error.
TEST(ShippedWeightsThroughTheEngine, XTransTileEdgesAreAsGoodAsItsInterior) {
  ASSERT_EQ(unsetenv("VARNIX_FALDERA_MODEL_DIR"), 0);
  FalderaModelCache cache;
  CUDA::NeuralDemosaicOptions options;
  options.cache = &cache;
  const int pad = varnix::detail::MakeXTransStudentTilePolicy().tile_pad.width;
  const cv::Mat picture = SmoothPicture(120);
  const gpu::DeviceImage cfa(TrainingMosaic(picture, RawCfaKind::XTrans));
  gpu::DeviceImage rgb;
  const CUDA::NeuralDemosaicResult result = CUDA::DemosaicStudentTileWithNeuralEngine(
      cfa, {-pad, -pad}, FalderaTrainingPattern(RawCfaKind::XTrans), rgb, nullptr, options);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.output_offset, pad);  // output pixel (0, 0) is picture pixel (0, 0)
  cv::Mat out;
  rgb.download(out);
  const EdgeErrors errors = ErrorsAlongTheEdges(out, picture, pad);
  EXPECT_LT(errors.interior, 0.01);
  EXPECT_LT(errors.worst_edge_line, 5 * errors.interior) << "interior " << errors.interior;
}

}  // namespace
}  // namespace varnix::test
