// CFA lookups, the training patterns, phase alignment (every Bayer phase and all 36 X-Trans
// translations), the aligned geometry, preparation and the signed gamma.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "common/deferred_streams.h"
#include "common/error_of.h"
#include "engine_fixtures.h"
#include "tilegate/neural_engine_cfa.h"

namespace varnix::test {
namespace {

std::vector<int> Codes(const RawCfaPattern& pattern) {
  const int period = CfaPeriod(pattern.kind);
  std::vector<int> codes;
  for (int r = 0; r < period; ++r) {
    for (int c = 0; c < period; ++c) codes.push_back(RgbColorAt(pattern, r, c));
  }
  return codes;
}

// The training pattern of `kind` read from row `ty`, column `tx` on: a camera whose mosaic starts there.
RawCfaPattern Translated(RawCfaKind kind, int ty, int tx) {
  const RawCfaPattern training = FalderaTrainingPattern(kind);
  const int period = CfaPeriod(kind);
  std::vector<int> codes;
  for (int r = 0; r < period; ++r) {
    for (int c = 0; c < period; ++c) codes.push_back(RgbColorAt(training, r + ty, c + tx));
  }
  return PatternOf(kind, codes);
}

TEST(CfaLookups, WrapAndCellIndices) {
  EXPECT_EQ(WrapPatternCoord(-1, 6), 5);
  EXPECT_EQ(WrapPatternCoord(-13, 6), 5);
  EXPECT_EQ(WrapPatternCoord(14, 6), 2);
  EXPECT_EQ(BayerCellIndex(-1, -1), 3);
  EXPECT_EQ(BayerCellIndex(4, 7), 1);
  EXPECT_EQ(XTransCellIndex(7, -1), 11);
  EXPECT_EQ(CfaPeriod(RawCfaKind::XTrans), 6);
  EXPECT_EQ(CfaPeriod(static_cast<RawCfaKind>(9)), 2);
  const BayerPattern2x2 defaults;
  EXPECT_EQ(RgbColorAt(defaults, 0, 0), 0);  // R-G/G-B
  EXPECT_EQ(RgbColorAt(defaults, 3, 3), 2);
}

TEST(CfaLookups, TrainingPatterns) {
  EXPECT_EQ(Codes(FalderaTrainingPattern(RawCfaKind::Bayer)), (std::vector<int>{1, 0, 2, 1}));
  const BayerPattern2x2 bayer = FalderaTrainingBayerPattern();
  EXPECT_EQ(std::vector<int>(bayer.raw_color, bayer.raw_color + 4), (std::vector<int>{1, 0, 2, 3}));
  // Rows G B G G R G / R G R B G B / G B G G R G / G R G G B G / B G B R G R / G R G G B G.
  EXPECT_EQ(Codes(FalderaTrainingPattern(RawCfaKind::XTrans)),
            (std::vector<int>{1, 2, 1, 1, 0, 1, 0, 1, 0, 2, 1, 2, 1, 2, 1, 1, 0, 1,
                              1, 0, 1, 1, 2, 1, 2, 1, 2, 0, 1, 0, 1, 0, 1, 1, 2, 1}));
  const RawCfaPattern xtrans = FalderaTrainingPattern(RawCfaKind::XTrans);
  EXPECT_EQ(xtrans.kind, RawCfaKind::XTrans);
  EXPECT_EQ(Codes(FalderaTrainingPattern(static_cast<RawCfaKind>(3))), (std::vector<int>{1, 0, 2, 1}));
}

TEST(CfaAlignment, EveryBayerPhase) {
  const struct {
    std::vector<int> codes;
    int dy, dx;
  } cases[] = {
      {{1, 0, 2, 1}, 0, 0},  // G R / B G, the training phase
      {{0, 1, 1, 2}, 0, 1},  // R G / G B
      {{2, 1, 1, 0}, 1, 0},  // B G / G R
      {{1, 2, 0, 1}, 1, 1},  // G B / R G
  };
  for (const auto& c : cases) {
    const auto shift = FindCfaAlignShift(PatternOf(RawCfaKind::Bayer, c.codes));
    ASSERT_TRUE(shift.has_value());
    EXPECT_EQ(shift->dy, c.dy);
    EXPECT_EQ(shift->dx, c.dx);
  }
  // A camera's second-green raw code does not matter: only RGB codes are compared.
  RawCfaPattern second_green = PatternOf(RawCfaKind::Bayer, {1, 0, 2, 1});
  second_green.bayer.raw_color[3] = 3;
  EXPECT_TRUE(FindCfaAlignShift(second_green).has_value());
  EXPECT_FALSE(FindCfaAlignShift(PatternOf(RawCfaKind::Bayer, {0, 0, 1, 2})).has_value());  // two reds
}

// The X-Trans table repeats under a shift of three rows and three columns, so a camera starting at
// (ty, tx) aligns at (-ty, -tx) or (3 - ty, 3 - tx) modulo 6, whichever comes first (smaller dy).
TEST(CfaAlignment, AllXTransTranslationsTakeTheFirstMatch) {
  for (int ty = 0; ty < 6; ++ty) {
    for (int tx = 0; tx < 6; ++tx) {
      const int dy_a = (6 - ty) % 6, dx_a = (6 - tx) % 6;
      const int dy_b = (9 - ty) % 6, dx_b = (9 - tx) % 6;
      const bool a_first = dy_a < dy_b;
      const auto shift = FindCfaAlignShift(Translated(RawCfaKind::XTrans, ty, tx));
      ASSERT_TRUE(shift.has_value()) << ty << "," << tx;
      EXPECT_EQ(shift->dy, a_first ? dy_a : dy_b) << ty << "," << tx;
      EXPECT_EQ(shift->dx, a_first ? dx_a : dx_b) << ty << "," << tx;
    }
  }
  const auto from_column_1 = FindCfaAlignShift(Translated(RawCfaKind::XTrans, 0, 1));
  EXPECT_EQ(from_column_1->dy, 0);
  EXPECT_EQ(from_column_1->dx, 5);
  const auto from_row_1 = FindCfaAlignShift(Translated(RawCfaKind::XTrans, 1, 0));
  EXPECT_EQ(from_row_1->dy, 2);
  EXPECT_EQ(from_row_1->dx, 3);
}

// Both layouts are symmetric enough that their mirror images and rotations are translations of
// themselves; what cannot be aligned is a pattern that is not the layout at all.
TEST(CfaAlignment, OnlyPatternsThatAreNoTranslationAreRefused) {
  const std::vector<int> training = Codes(FalderaTrainingPattern(RawCfaKind::XTrans));
  std::vector<int> mirrored(36), transposed(36), rotated(36);
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) {
      mirrored[6 * r + c] = training[6 * r + (5 - c)];
      transposed[6 * r + c] = training[6 * c + r];
      rotated[6 * r + c] = training[6 * (5 - c) + r];
    }
  }
  for (const auto& codes : {mirrored, transposed, rotated}) {
    EXPECT_TRUE(FindCfaAlignShift(PatternOf(RawCfaKind::XTrans, codes)).has_value());
  }
  std::vector<int> one_changed = training;
  one_changed[7] = 0;  // a green turned red
  const char* message =
      "CFA cannot be aligned to Faldera training origin by a cyclic shift (rotated/reflected CFA is unsupported)";
  std::string error;
  EXPECT_FALSE(ComputeNeuralAlignedGeometry(PatternOf(RawCfaKind::XTrans, one_changed), 60, 60, 20, &error));
  EXPECT_EQ(error, message);
  // R G / B G: the greens share a column, which no Bayer phase has.
  error.clear();
  EXPECT_FALSE(ComputeNeuralAlignedGeometry(PatternOf(RawCfaKind::Bayer, {0, 1, 2, 1}), 60, 60, 36, &error));
  EXPECT_EQ(error, message);
}

TEST(CfaAlignment, AlignedGeometryAndItsLimits) {
  const RawCfaPattern rggb = PatternOf(RawCfaKind::Bayer, {0, 1, 1, 2});
  std::string error;
  const auto geometry = ComputeNeuralAlignedGeometry(rggb, 37, 37, 36, &error);
  ASSERT_TRUE(geometry.has_value()) << error;
  EXPECT_EQ(geometry->offset_x, 1);
  EXPECT_EQ(geometry->offset_y, 0);
  EXPECT_EQ(geometry->width, 36);
  EXPECT_EQ(geometry->height, 36);
  EXPECT_EQ(geometry->min_extent, 36);
  // 36 columns - 1 = 35, rounded down to 34.
  EXPECT_FALSE(ComputeNeuralAlignedGeometry(rggb, 36, 37, 36, &error).has_value());
  EXPECT_EQ(error, "CFA is smaller than the Neural Engine minimum after phase-align");
  EXPECT_FALSE(ComputeNeuralAlignedGeometry(rggb, 2, 40, 1, &error).has_value());
  EXPECT_EQ(error, "CFA is too small after phase-align crop");
  EXPECT_FALSE(ComputeNeuralAlignedGeometry(Translated(RawCfaKind::XTrans, 0, 1), 10, 8, 1, nullptr).has_value());
  const auto xtrans = ComputeNeuralAlignedGeometry(Translated(RawCfaKind::XTrans, 1, 0), 47, 33, 20, &error);
  ASSERT_TRUE(xtrans.has_value()) << error;
  EXPECT_EQ(xtrans->height, 30);  // 33 - 2 rounded down to 6s
  EXPECT_EQ(xtrans->width, 42);   // 47 - 3
}

TEST(CfaPreparation, CropsToThePhaseAndEncodes) {
  DeferredStreamsScope deferred;
  gpu::DeviceStream stream;
  cv::Mat host(37, 37, CV_32FC1);
  for (int y = 0; y < 37; ++y) {
    for (int x = 0; x < 37; ++x) host.at<float>(y, x) = (y * 37 + x) / 2000.0f;
  }
  gpu::DeviceImage cfa(host);
  gpu::DeviceImage out;
  const NeuralEngineCfaPrep prep =
      PrepareNeuralEngineCfa(cfa, PatternOf(RawCfaKind::Bayer, {0, 1, 1, 2}), out, &stream);
  ASSERT_TRUE(prep.ok) << prep.error;
  EXPECT_EQ(prep.offset_x, 1);
  EXPECT_EQ(prep.offset_y, 0);
  EXPECT_EQ(prep.width, 36);
  EXPECT_EQ(prep.height, 36);
  EXPECT_EQ(Codes(prep.pattern), (std::vector<int>{1, 0, 2, 1}));
  stream.waitForCompletion();
  ASSERT_EQ(out.size(), cv::Size(36, 36));
  ASSERT_EQ(out.type(), CV_32FC1);
  cv::Mat prepared;
  out.download(prepared);
  for (int y = 0; y < 36; y += 7) {
    for (int x = 0; x < 36; x += 5) {
      EXPECT_NEAR(prepared.at<float>(y, x), std::pow(host.at<float>(y, x + 1), 1 / 2.2), 1e-6) << y << "," << x;
    }
  }

  // The CFA image may be its own destination.
  const NeuralEngineCfaPrep in_place =
      PrepareNeuralEngineCfa(cfa, PatternOf(RawCfaKind::Bayer, {0, 1, 1, 2}), cfa, &stream);
  ASSERT_TRUE(in_place.ok) << in_place.error;
  stream.waitForCompletion();
  cv::Mat again;
  cfa.download(again);
  EXPECT_EQ(cv::norm(again, prepared, cv::NORM_INF), 0.0);

  const struct {
    gpu::DeviceImage image;
    RawCfaPattern pattern;
    const char* error;
  } failures[] = {
      {gpu::DeviceImage(40, 40, CV_32FC3), RawCfaPattern{},
       "Neural Engine preprocess requires a non-empty CV_32FC1 CFA image"},
      {gpu::DeviceImage(), RawCfaPattern{}, "Neural Engine preprocess requires a non-empty CV_32FC1 CFA image"},
      {gpu::DeviceImage(37, 36, CV_32FC1), PatternOf(RawCfaKind::Bayer, {0, 1, 1, 2}),
       "CFA is smaller than the Neural Engine minimum after phase-align"},
      {gpu::DeviceImage(40, 40, CV_32FC1), PatternOf(RawCfaKind::Bayer, {0, 0, 0, 0}),
       "CFA cannot be aligned to Faldera training origin by a cyclic shift (rotated/reflected CFA is unsupported)"},
      {gpu::DeviceImage(23, 40, CV_32FC1), Translated(RawCfaKind::XTrans, 1, 0),
       "CFA is smaller than the Neural Engine minimum after phase-align"},
  };
  for (const auto& failure : failures) {
    gpu::DeviceImage target;
    const NeuralEngineCfaPrep failed = PrepareNeuralEngineCfa(failure.image, failure.pattern, target, nullptr);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, failure.error);
    EXPECT_TRUE(target.empty());
  }
}

TEST(CfaPreparation, SignedGammaRoundTripKeepsSignsAndZeros) {
  const cv::Mat host = (cv::Mat_<float>(2, 4) << 0.0f, -0.0f, 0.25f, -0.25f, 1.0f, 3.5f, -1e-3f, -1e-40f);
  for (const int type : {CV_32FC1, CV_32FC3}) {
    cv::Mat source = type == CV_32FC1 ? host : cv::Mat(host.reshape(1, 1)).clone();
    if (type == CV_32FC3) source = cv::repeat(source, 1, 3).reshape(3, 2);
    gpu::DeviceImage image(source);
    GammaEncodeGpuMat(image, nullptr);
    cv::Mat encoded;
    image.download(encoded);
    GammaDecodeGpuMat(image, nullptr);
    cv::Mat decoded;
    image.download(decoded);
    const float* in = source.ptr<float>();
    const float* enc = encoded.ptr<float>();
    const float* dec = decoded.ptr<float>();
    for (size_t i = 0; i < source.total() * source.channels(); ++i) {
      if (std::fabs(in[i]) < FLT_MIN) {  // zero, or a denormal the device flushes to zero
        EXPECT_EQ(enc[i], 0.0f);
        EXPECT_EQ(dec[i], 0.0f);
        continue;
      }
      EXPECT_NEAR(enc[i], std::copysign(std::pow(std::fabs(in[i]), 1 / 2.2f), in[i]), 1e-5f * (1 + std::fabs(enc[i])));
      EXPECT_NEAR(dec[i], in[i], 1e-5f * std::fabs(in[i])) << i;
    }
  }
  gpu::DeviceImage empty;
  GammaEncodeGpuMat(empty, nullptr);
  EXPECT_TRUE(empty.empty());
  gpu::DeviceImage bytes(4, 4, CV_8UC1);
  EXPECT_EQ(ErrorOf([&] { FinishNeuralEngineRgb(bytes, nullptr); }),
            "Neural Engine gamma: only CV_32FC1/CV_32FC3 are supported");
}

}  // namespace
}  // namespace varnix::test
