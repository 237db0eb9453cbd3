// Both demosaic backends: student tiles that stitch to the whole frame, X-Trans frame edges padded in the
// filter phase, and the OpenCL engine's picture equal to the CUDA engine's.
#include "tools/develop/demosaic_backend.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace varnix::develop {
namespace {

// A smooth random scene, linear RGB.
cv::Mat Scene(cv::Size size) {
  cv::Mat scene(size, CV_32FC3);
  cv::randu(scene, cv::Scalar::all(0.05), cv::Scalar::all(0.95));
  cv::GaussianBlur(scene, scene, cv::Size(0, 0), 2.0);
  return scene;
}

// `scene` as a sensor with the filter layout records it.
cv::Mat Record(const cv::Mat& scene, const CfaLayout& layout) {
  const RawCfaPattern pattern = ToRawCfaPattern(layout);
  cv::Mat mosaic(scene.size(), CV_32FC1);
  for (int y = 0; y < scene.rows; ++y) {
    for (int x = 0; x < scene.cols; ++x) mosaic.at<float>(y, x) = scene.at<cv::Vec3f>(y, x)[RgbColorAt(pattern, y, x)];
  }
  return mosaic;
}

// PSNR (peak 1) of `rgb` against `truth` over the pixels `mask` selects.
double Psnr(const cv::Mat& rgb, const cv::Mat& truth, const cv::Mat& mask) {
  cv::Mat difference;
  cv::subtract(rgb, truth, difference);
  return 10.0 * std::log10(3.0 / cv::mean(difference.mul(difference), mask).dot(cv::Scalar(1, 1, 1)));
}

cv::Mat Download(const gpu::DeviceImage& image, gpu::DeviceStream& stream) {
  cv::Mat host;
  image.download(host, stream);
  stream.waitForCompletion();
  return host;
}

// Max |a - b| over max |b|.
double RelativeDifference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  double largest = 0;
  double scale = 0;
  cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
  const cv::Mat magnitude = cv::abs(b);
  cv::minMaxLoc(magnitude.reshape(1), nullptr, &scale);
  return largest / scale;
}

const char* NameOf(DemosaicBackendKind kind) { return kind == DemosaicBackendKind::kOpenCl ? "opencl" : "cuda"; }

// A mosaic one tile too wide for the whole-frame path, against its right part developed whole: the
// seam between the tiles lies in the part both cover, and where both see the same surroundings (all
// but the narrow frame's first 40 columns) they must agree. The OpenCL backend gives the CUDA
// backend's pictures.
TEST(DemosaicBackendTest, StitchedTilesAgreeWithTheWholeFrameOnBothBackends) {
  CfaLayout rggb;
  rggb.colors = {0, 1, 3, 2};
  const RawCfaPattern pattern = ToRawCfaPattern(rggb);
  const cv::Mat wide = Record(Scene(cv::Size(1040, 96)), rggb);
  const cv::Mat narrow = wide.colRange(500, 1040).clone();
  gpu::DeviceStream stream;
  cv::Mat pictures[2][2];  // [backend][tiled, whole]
  for (const DemosaicBackendKind kind : {DemosaicBackendKind::kCuda, DemosaicBackendKind::kOpenCl}) {
    SCOPED_TRACE(NameOf(kind));
    const std::unique_ptr<DemosaicBackend> backend = MakeDemosaicBackend(kind);
    EXPECT_STREQ(backend->name(), NameOf(kind));
    backend->LoadNetwork(RawCfaKind::Bayer);
    std::vector<std::pair<int, int>> progress;
    const DemosaicOutput tiled =
        backend->Demosaic(wide, pattern, stream, [&](int done, int total) { progress.emplace_back(done, total); });
    EXPECT_EQ(tiled.tiles, 2);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
    const nlohmann::json profile = nlohmann::json::parse(tiled.profile_json);
    EXPECT_EQ(profile["tile_count"], 2);
    if (kind == DemosaicBackendKind::kCuda) {
      // The host's wall time spans the frame, so it is never much shorter than the frame on the stream
      // (with the streams deferred, the first tile alone takes about half of it).
      EXPECT_GT(profile["wall_ms"].get<double>(), 0.95 * profile["batch_cuda_ms"].get<double>()) << profile;
      EXPECT_FALSE(profile.contains("kernel_launches_per_tile")) << "nothing counts them";
    }

    progress.clear();
    const DemosaicOutput whole =
        backend->Demosaic(narrow, pattern, stream, [&](int done, int total) { progress.emplace_back(done, total); });
    EXPECT_EQ(whole.tiles, 0);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 1}}));

    const cv::Mat from_tiles = pictures[kind == DemosaicBackendKind::kOpenCl][0] = Download(tiled.rgb, stream);
    const cv::Mat from_whole = pictures[kind == DemosaicBackendKind::kOpenCl][1] = Download(whole.rgb, stream);
    // R-G/G-B starts on the training G-R/B-G one column in: the column before it and the one after the
    // last whole period are demosaicked from the mirrored mosaic, so the whole picture comes out.
    ASSERT_EQ(from_tiles.size(), wide.size());
    ASSERT_EQ(from_whole.size(), narrow.size());
    constexpr int kUnlike = 40;  // the narrow frame's mirrored left edge reaches this far
    const cv::Rect compared(500 + kUnlike, 0, narrow.cols - kUnlike, 96);
    cv::Mat difference;
    cv::absdiff(from_tiles(compared), from_whole(compared - cv::Point(500, 0)), difference);
    double largest = 0;
    cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
    // The same kernels on the same pixels: equal to rounding.
    EXPECT_LT(largest, 1e-5);
    EXPECT_GT(cv::mean(from_tiles(compared))[1], 0.05);  // a picture, not an empty image
  }
  EXPECT_LT(RelativeDifference(pictures[1][0], pictures[0][0]), 1e-4);
  EXPECT_LT(RelativeDifference(pictures[1][1], pictures[0][1]), 1e-4);
}

// The whole-frame path pads the mosaic in its filter phase: an X-Trans frame's edge pixels come out
// nearly as well as its interior (a plain mirror breaks the X-Trans pattern there and costs them 8 dB).
class DemosaicBackendEdgeTest : public ::testing::TestWithParam<DemosaicBackendKind> {};

TEST_P(DemosaicBackendEdgeTest, WholeXTransFrameEdgesAreNearlyAsGoodAsItsInterior) {
  CfaLayout xtrans;
  xtrans.period = 6;
  const RawCfaPattern training = FalderaTrainingPattern(RawCfaKind::XTrans);
  for (int i = 0; i < 36; ++i) xtrans.colors[i] = training.xtrans.rgb_color[(i + 6) % 36];  // one row down
  const cv::Mat scene = Scene(cv::Size(300, 240));
  const std::unique_ptr<DemosaicBackend> backend = MakeDemosaicBackend(GetParam());
  backend->LoadNetwork(RawCfaKind::XTrans);
  gpu::DeviceStream stream;
  const DemosaicOutput output =
      backend->Demosaic(Record(scene, xtrans), ToRawCfaPattern(xtrans), stream, [](int, int) {});
  ASSERT_EQ(output.tiles, 0);
  const cv::Mat rgb = Download(output.rgb, stream);
  const cv::Mat& truth = scene;
  cv::Mat edges(rgb.size(), CV_8UC1, cv::Scalar(255));
  cv::Mat interior(rgb.size(), CV_8UC1, cv::Scalar(0));
  const cv::Rect inside(4, 4, rgb.cols - 8, rgb.rows - 8);
  edges(inside).setTo(0);
  interior(inside).setTo(255);
  const double psnr_edges = Psnr(rgb, truth, edges);
  const double psnr_interior = Psnr(rgb, truth, interior);
  EXPECT_GT(psnr_edges, psnr_interior - 5.0) << psnr_edges << " dB at the edges, " << psnr_interior << " inside";
  EXPECT_GT(psnr_interior, 40.0);
}

INSTANTIATE_TEST_SUITE_P(BothBackends, DemosaicBackendEdgeTest,
                         ::testing::Values(DemosaicBackendKind::kCuda, DemosaicBackendKind::kOpenCl),
                         [](const ::testing::TestParamInfo<DemosaicBackendKind>& info) { return NameOf(info.param); });

}  // namespace
}  // namespace varnix::develop
