// The self-ensemble: what each flip or transpose does to a mosaic's filter pattern, the turn back of
// its picture, and the average over passes of a backend that demosaics by the pattern it is given.
#include "tools/develop/demosaic_ensemble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace varnix::develop {
namespace {

std::string Name(DihedralTransform t) {
  return std::string(t.transpose ? "transpose " : "") + (t.flip_rows ? "flip rows " : "") +
         (t.flip_cols ? "flip cols" : "");
}

CfaLayout Bayer(std::array<int, 4> colors) {
  CfaLayout layout;
  std::copy(colors.begin(), colors.end(), layout.colors.begin());
  return layout;
}

// The training X-Trans pattern read from row 4, column 3 on: a camera's phase, not the training one.
CfaLayout ShiftedXTrans() {
  CfaLayout layout;
  layout.period = 6;
  const RawCfaPattern training = FalderaTrainingPattern(RawCfaKind::XTrans);
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) layout.colors[6 * r + c] = RgbColorAt(training, r + 4, c + 3);
  }
  return layout;
}

// Every pixel holds its own filter colour.
cv::Mat Colours(const RawCfaPattern& pattern, cv::Size size) {
  cv::Mat colours(size, CV_32FC1);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) colours.at<float>(y, x) = static_cast<float>(RgbColorAt(pattern, y, x));
  }
  return colours;
}

// R G / G2 B, 5 columns by 4 rows: the flips across the odd width keep the phase, those across the
// even height move it a row, and a transpose puts the second green (3) top right.
TEST(DemosaicEnsembleTest, EachTransformMovesTheFilterPatternWithTheMosaic) {
  const struct {
    DihedralTransform t;
    std::array<int, 4> raw;
  } cases[] = {
      {{false, false, false}, {0, 1, 3, 2}}, {{false, true, true}, {3, 2, 0, 1}},  {{true, false, false}, {0, 3, 1, 2}},
      {{true, true, true}, {3, 0, 2, 1}},    {{false, false, true}, {0, 1, 3, 2}}, {{false, true, false}, {3, 2, 0, 1}},
      {{true, true, false}, {0, 3, 1, 2}},   {{true, false, true}, {3, 0, 2, 1}},
  };
  const std::vector<DihedralTransform> all = EnsembleTransforms(8);
  ASSERT_EQ(all.size(), std::size(cases));
  const RawCfaPattern rggb = ToRawCfaPattern(Bayer({0, 1, 3, 2}));
  for (size_t i = 0; i < all.size(); ++i) {
    const DihedralTransform t = cases[i].t;
    SCOPED_TRACE(Name(t));
    EXPECT_EQ(Name(all[i]), Name(t)) << "the ensemble's order";
    const RawCfaPattern moved = TransformPattern(rggb, t, cv::Size(5, 4));
    EXPECT_EQ(std::vector<int>(moved.bayer.raw_color, moved.bayer.raw_color + 4),
              std::vector<int>(cases[i].raw.begin(), cases[i].raw.end()));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(moved.bayer.rgb_color[k], cases[i].raw[k] == 3 ? 1 : cases[i].raw[k]);
  }

  // Every transformed mosaic shows its transformed pattern, and every one can be aligned to training.
  const struct {
    CfaLayout layout;
    cv::Size size;
  } mosaics[] = {
      {Bayer({0, 1, 3, 2}), {5, 4}},
      {Bayer({2, 1, 3, 0}), {8, 7}},
      {ShiftedXTrans(), {13, 11}},
      {ShiftedXTrans(), {18, 14}},
  };
  for (const auto& m : mosaics) {
    const RawCfaPattern pattern = ToRawCfaPattern(m.layout);
    const cv::Mat colours = Colours(pattern, m.size);
    for (const DihedralTransform t : all) {
      SCOPED_TRACE(::testing::Message() << m.layout.Describe() << " " << m.size << " " << Name(t));
      const RawCfaPattern moved = TransformPattern(pattern, t, m.size);
      const cv::Mat transformed = TransformImage(colours, t);
      ASSERT_EQ(transformed.size(), TransformedSize(t, m.size));
      EXPECT_EQ(cv::norm(transformed, Colours(moved, transformed.size()), cv::NORM_INF), 0.0);
      EXPECT_TRUE(FindCfaAlignShift(moved).has_value());
    }
  }
}

cv::Mat Download(const gpu::DeviceImage& image, gpu::DeviceStream& stream) {
  cv::Mat host;
  image.download(host, stream);
  stream.waitForCompletion();
  return host;
}

TEST(DemosaicEnsembleTest, AddUntransformedTurnsEachTransformBack) {
  cv::Mat picture(11, 17, CV_32FC3);  // odd and unequal sides, not multiples of the kernel's block
  cv::randu(picture, cv::Scalar::all(-1.0), cv::Scalar::all(2.0));
  gpu::DeviceStream stream;
  for (const DihedralTransform t : EnsembleTransforms(8)) {
    SCOPED_TRACE(Name(t));
    gpu::DeviceImage transformed;
    transformed.upload(TransformImage(picture, t), stream);
    gpu::DeviceImage sum(picture.size(), CV_32FC3);
    sum.setTo(cv::Scalar::all(1.0), stream);
    AddUntransformed(transformed, t, 0.5f, sum, stream);
    EXPECT_EQ(cv::norm(Download(sum, stream), picture * 0.5 + cv::Scalar::all(1.0), cv::NORM_INF), 0.0);
  }
  gpu::DeviceImage sum(picture.size(), CV_32FC3);
  const gpu::DeviceImage untransposed(picture.size(), CV_32FC3);  // refused before anything reads it
  EXPECT_THROW(AddUntransformed(untransposed, {true, false, false}, 1.0f, sum, stream), std::runtime_error);
}

// Demosaics by the pattern it is given: each pixel's value in its filter colour's channel, a quarter of
// it in the others. A pattern that did not follow its mosaic, or a picture turned back wrong, would
// put values in the wrong channels or places; done right, every pass gives the first pass's picture.
class PatternDemosaic final : public DemosaicBackend {
 public:
  const char* name() const override { return "pattern"; }
  void LoadNetwork(RawCfaKind) override {}
  DemosaicOutput Demosaic(const cv::Mat& cfa, const RawCfaPattern& pattern, gpu::DeviceStream& stream,
                          const DemosaicProgress& progress) override {
    cv::Mat rgb(cfa.size(), CV_32FC3);
    for (int y = 0; y < cfa.rows; ++y) {
      for (int x = 0; x < cfa.cols; ++x) {
        const float v = cfa.at<float>(y, x);
        cv::Vec3f pixel = cv::Vec3f::all(0.25f * v);
        pixel[RgbColorAt(pattern, y, x)] = v;
        rgb.at<cv::Vec3f>(y, x) = pixel;
      }
    }
    DemosaicOutput output;
    output.rgb.upload(rgb, stream);
    stream.waitForCompletion();
    output.tiles = ++calls;
    output.profile_json = "{\"pass\": " + std::to_string(calls) + "}";
    progress(1, 1);
    return output;
  }
  int calls = 0;
};

TEST(DemosaicEnsembleTest, AveragesPassesTurnedBackIntoTheSinglePassPicture) {
  gpu::DeviceStream stream;
  for (const CfaLayout& layout : {Bayer({2, 1, 3, 0}), ShiftedXTrans()}) {
    const RawCfaPattern pattern = ToRawCfaPattern(layout);
    cv::Mat cfa(23, 31, CV_32FC1);
    cv::randu(cfa, cv::Scalar(0.0), cv::Scalar(1.0));
    PatternDemosaic single_backend;
    const cv::Mat single =
        Download(DemosaicEnsemble(single_backend, cfa, pattern, 1, stream, [](int, int) {}).rgb, stream);
    for (const int passes : {2, 4, 8}) {
      SCOPED_TRACE(::testing::Message() << layout.Describe() << ", " << passes << " passes");
      PatternDemosaic backend;
      std::vector<std::pair<int, int>> progress;
      const DemosaicOutput output = DemosaicEnsemble(backend, cfa, pattern, passes, stream,
                                                     [&](int done, int total) { progress.emplace_back(done, total); });
      EXPECT_EQ(backend.calls, passes);
      EXPECT_EQ(output.tiles, 1);  // the first pass's
      EXPECT_EQ(output.profile_json, "{\"pass\": 1}");
      ASSERT_EQ(progress.size(), static_cast<size_t>(passes));
      for (int i = 0; i < passes; ++i) EXPECT_EQ(progress[i], std::make_pair(i + 1, passes));
      EXPECT_LE(cv::norm(Download(output.rgb, stream), single, cv::NORM_INF), 1e-6);
    }
  }
  PatternDemosaic backend;
  EXPECT_THROW(DemosaicEnsemble(backend, cv::Mat(4, 4, CV_32FC1), ToRawCfaPattern(Bayer({0, 1, 3, 2})), 3, stream,
                                [](int, int) {}),
               std::invalid_argument);
  EXPECT_EQ(backend.calls, 0);
}

}  // namespace
}  // namespace varnix::develop
