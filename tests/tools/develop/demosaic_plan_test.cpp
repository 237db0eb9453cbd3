/*
 * Checks the preparation done before a neural demosaic. PlanNeuralDemosaic either keeps a mosaic
 * whole or splits it into tiles, and each tile starts on a whole filter period. Between them, the
 * tiles own every pixel exactly once. MirrorInPhase and AlignToTrainingPhase pad a mosaic so that
 * every added pixel holds the filter colour its place calls for. ToRawCfaPattern keeps LibRaw's
 * colour codes, and RgbColorAt reads the second green (3) as green.
 */
#include "tilegate/neural_frame_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/develop/demosaic_backend.h"

namespace varnix::develop {
namespace {

TEST(DemosaicPlanTest, TilesCoverThePictureOnceFromPeriodAlignedOrigins) {
  const struct {
    RawCfaKind kind;
    cv::Size mosaic;
    int tiles;  // 0: the whole frame
  } cases[] = {
      {RawCfaKind::Bayer, {1024, 1024}, 0}, {RawCfaKind::Bayer, {36, 36}, 0},       {RawCfaKind::Bayer, {1026, 600}, 2},
      {RawCfaKind::Bayer, {1536, 1000}, 2}, {RawCfaKind::Bayer, {6000, 4000}, 24},  {RawCfaKind::XTrans, {900, 600}, 0},
      {RawCfaKind::XTrans, {1026, 18}, 2},  {RawCfaKind::XTrans, {6036, 4020}, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.kind == RawCfaKind::XTrans ? "X-Trans " : "Bayer ") << c.mosaic);
    const DemosaicPlan plan = PlanNeuralDemosaic(c.kind, c.mosaic);
    EXPECT_EQ(plan.policy.cfa_period, CfaPeriod(c.kind));
    ASSERT_EQ(static_cast<int>(plan.tiles.size()), c.tiles);
    EXPECT_EQ(plan.whole_frame(), c.tiles == 0);
    // A whole-frame plan has no tiles, so there is no coverage to check.
    if (plan.whole_frame()) continue;
    cv::Mat1i covered(c.mosaic, 0);
    const cv::Rect output(cv::Point(0, 0), cv::Size(plan.policy.tile_output.width, plan.policy.tile_output.height));
    for (const DemosaicTile& tile : plan.tiles) {
      EXPECT_EQ(tile.origin.x % plan.policy.cfa_period, 0);
      EXPECT_EQ(tile.origin.y % plan.policy.cfa_period, 0);
      EXPECT_EQ(tile.Source(plan.policy) & output, tile.Source(plan.policy)) << tile.origin;
      // The ROI is a view into covered, so the increment lands in covered itself; afterwards each
      // count is the number of tiles owning that pixel.
      cv::Mat1i owned = covered(tile.owned);
      owned += 1;
    }
    double low = 0;
    double high = 0;
    cv::minMaxLoc(covered, &low, &high);
    // A minimum and maximum of 1 mean no pixel is left out and none is owned twice.
    EXPECT_EQ(low, 1.0);
    EXPECT_EQ(high, 1.0);
  }
}

TEST(DemosaicPlanTest, WholeFramePaddingMirrorsInTheFilterPhase) {
  for (const int period : {2, 6}) {
    for (const int n : {36, 42}) {  // whole periods, as aligned mosaics are
      // v spans the range the plain mirror below maps back into [0, n).
      for (int v = -(n - 1); v < 2 * n - 1; ++v) {
        SCOPED_TRACE(::testing::Message() << "period " << period << ", n " << n << ", v " << v);
        const int source = MirrorInPhase(v, n, period);
        ASSERT_GE(source, 0);
        ASSERT_LT(source, n);
        // The source lies a whole number of periods from v, so it carries v's filter colour.
        EXPECT_EQ(WrapPatternCoord(source - v, period), 0);
        // Example: with period 6, n 36 and v -1, the plain mirror is 1, two columns out of v's
        // phase; the only in-phase source within bounds is 5, which is 4 away, exactly period - 2.
        // With period 2 the bound is 0, so the source is the plain mirror.
        const int mirror = v < 0 ? -v : v < n ? v : 2 * (n - 1) - v;
        // A plain mirror for Bayer; for X-Trans a pixel in phase next to it.
        EXPECT_LE(std::abs(source - mirror), period - 2);
      }
    }
  }
}

// A mosaic whose every pixel holds its own filter colour, aligned: the picture is kept where the
// alignment says, and every pixel around it, mirrored from the picture, holds the colour the training
// pattern has there.
TEST(DemosaicPlanTest, AlignmentPadsThePictureInItsFilterPhaseToWholeTrainingPeriods) {
  CfaLayout rggb;
  rggb.colors = {0, 1, 3, 2};
  CfaLayout bggr;
  bggr.colors = {2, 1, 3, 0};
  CfaLayout xtrans;
  xtrans.period = 6;
  const RawCfaPattern training = FalderaTrainingPattern(RawCfaKind::XTrans);
  for (int r = 0; r < 6; ++r) {  // the training pattern from its row 4, column 3 on
    for (int c = 0; c < 6; ++c) xtrans.colors[6 * r + c] = RgbColorAt(training, r + 4, c + 3);
  }
  const struct {
    CfaLayout layout;
    cv::Size size;
    cv::Rect picture;
  } cases[] = {
      {rggb, {151, 101}, {1, 0, 151, 101}},  // one column before, one after
      {bggr, {40, 37}, {0, 1, 40, 37}},      // one row above
      {xtrans, {61, 47}, {3, 4, 61, 47}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.Describe());
    const RawCfaPattern pattern = ToRawCfaPattern(c.layout);
    cv::Mat colours(c.size, CV_32FC1);
    for (int y = 0; y < c.size.height; ++y) {
      for (int x = 0; x < c.size.width; ++x) colours.at<float>(y, x) = static_cast<float>(RgbColorAt(pattern, y, x));
    }
    // aligned.picture is where the input sits inside the padded mosaic; here its offset is the
    // layout's phase shift from training, such as (3, 4) for the X-Trans layout read from training
    // row 4, column 3.
    const PhaseAlignedMosaic aligned = AlignToTrainingPhase(colours, pattern);
    const int period = c.layout.period;
    EXPECT_EQ(aligned.picture, c.picture);
    EXPECT_EQ(aligned.mosaic.cols % period, 0);
    EXPECT_EQ(aligned.mosaic.rows % period, 0);
    // The offset plus the width is rounded up to whole periods: X-Trans 61 wide at column 3 needs
    // at least 66 columns, 5 more, under the 12 allowed.
    EXPECT_LT(aligned.mosaic.cols - c.size.width, 2 * period);
    EXPECT_EQ(cv::norm(aligned.mosaic(aligned.picture), colours, cv::NORM_INF), 0.0);
    int wrong = 0;
    for (int y = 0; y < aligned.mosaic.rows; ++y) {
      for (int x = 0; x < aligned.mosaic.cols; ++x) {
        // Each input pixel holds its own colour, so a pixel padded from the wrong phase shows a
        // value unlike the aligned pattern's colour there.
        wrong += aligned.mosaic.at<float>(y, x) != static_cast<float>(RgbColorAt(aligned.pattern, y, x));
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(DemosaicPlanTest, LibRawSecondGreenIsGreenToTheEngine) {
  CfaLayout bggr;
  bggr.colors = {2, 1, 3, 0};
  const RawCfaPattern bayer = ToRawCfaPattern(bggr);
  EXPECT_EQ(bayer.kind, RawCfaKind::Bayer);
  // Raw codes are kept as given, including 3; only RgbColorAt folds 3 into green.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bayer.bayer.raw_color[i], bggr.colors[i]);
  EXPECT_EQ(RgbColorAt(bayer, 0, 0), 2);
  // Row 1, column 0 is index 2, code 3, read as green 1; (3, 3) wraps to (1, 1), code 0, red.
  EXPECT_EQ(RgbColorAt(bayer, 1, 0), 1);
  EXPECT_EQ(RgbColorAt(bayer, 3, 3), 0);

  CfaLayout xtrans;
  xtrans.period = 6;
  const RawCfaPattern training = FalderaTrainingPattern(RawCfaKind::XTrans);
  // The layout is built from the training pattern's own colours, so over two periods each way its
  // colours must match training exactly.
  for (int i = 0; i < 36; ++i) xtrans.colors[i] = training.xtrans.rgb_color[i];
  const RawCfaPattern pattern = ToRawCfaPattern(xtrans);
  EXPECT_EQ(pattern.kind, RawCfaKind::XTrans);
  for (int row = 0; row < 12; ++row) {
    for (int col = 0; col < 12; ++col) EXPECT_EQ(RgbColorAt(pattern, row, col), RgbColorAt(training, row, col));
  }
}

}  // namespace
}  // namespace varnix::develop
