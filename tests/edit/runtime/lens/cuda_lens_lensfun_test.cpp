// The CUDA lens path against lensfun's own CPU correction for real database lenses. The record uses
// lensfun's normalisation (see LensfunConventionRecord) so that both describe the same correction.
#include <gtest/gtest.h>
#include <lensfun.h>

#include <cmath>
#include <cstdio>

#include "edit/runtime/lens/cuda/cuda_lens_calibration.h"
#include "lens_image_helpers.h"
#include "opencl/kernels/lensfun_lens_record.h"

namespace varnix::test {
namespace {

// Each shot names a maker and a model, three shooting values, and the width and height of the
// frame to compare. The second frame is taller than it is wide.
const LensShot kShots[] = {
    {"Canon", "Canon EF 24-105mm f/4L IS USM", 24.0f, 4.0f, 1000.0f, 300, 200},
    {"Sony", "FE 28mm f/2", 28.0f, 2.8f, 1000.0f, 240, 360},
};

class CudaLensfunComparison : public ::testing::TestWithParam<LensShot> {};

TEST_P(CudaLensfunComparison, VignettingGainsMatch) {
  const LensfunLens lens(VARNIX_LENSFUN_DB_DIR, GetParam());
  const int w = GetParam().width, h = GetParam().height;
  LensCalibGpuParams p = lens.LensfunConventionRecord();
  // Only vignetting stays on, so the flat white image turns into a map of per-pixel gains.
  p.apply_distortion = p.apply_tca = 0;
  gpu::DeviceImage image(cv::Mat(h, w, CV_32FC4, cv::Scalar::all(1.0)));
  CUDA::ApplyLensCalibration(image, p, nullptr);
  const cv::Mat ours = Download(image);
  cv::Mat theirs(h, w, CV_32FC4, cv::Scalar::all(1.0));
  // lensfun corrects the same white frame in place. The row stride is w * 16 bytes, four floats
  // per pixel.
  ASSERT_TRUE(lf_modifier_apply_color_modification(lens.modifier(), theirs.data, 0.0f, 0.0f, w, h,
                                                   LF_CR_4(RED, GREEN, BLUE, UNKNOWN), w * 16));
  double worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Each colour channel is compared as a ratio to lensfun's value, so the difference is
        // relative. Alpha is not compared.
        worst = std::max(worst, std::fabs(ours.at<cv::Vec4f>(y, x)[c] / theirs.at<cv::Vec4f>(y, x)[c] - 1.0));
      }
    }
  }
  std::printf("[lensfun/cuda] %s: corner gain %.4f, largest relative gain difference %.6f\n", GetParam().model.c_str(),
              ours.at<cv::Vec4f>(0, 0)[1], worst);
  // A corner gain above 1.2 shows that the correction is large enough for the match to mean
  // something.
  EXPECT_GT(ours.at<cv::Vec4f>(0, 0)[1], 1.2f);
  EXPECT_LT(worst, 1e-4);
}

TEST_P(CudaLensfunComparison, WarpSamplesWhereLensfunDoes) {
  const LensfunLens lens(VARNIX_LENSFUN_DB_DIR, GetParam());
  const int w = GetParam().width, h = GetParam().height;
  LensCalibGpuParams p = lens.LensfunConventionRecord();
  p.apply_vignetting = 0;
  const cv::Mat host = SmoothRgba(w, h);
  gpu::DeviceImage image(host);
  CUDA::ApplyLensCalibration(image, p, nullptr);
  const cv::Mat ours = Download(image);

  // lensfun writes six floats per pixel: an x and y source position for each of red, green and
  // blue.
  std::vector<float> coords(static_cast<size_t>(w) * h * 6);
  ASSERT_TRUE(lf_modifier_apply_subpixel_geometry_distortion(lens.modifier(), 0.0f, 0.0f, w, h, coords.data()));
  // The lambda reads our output by x, y and channel, for comparison against the host image sampled
  // at lensfun's positions.
  const double worst = LargestDifferenceToLensfunSampling(
      ToReference(host), coords, [&](int x, int y, int c) { return ours.at<cv::Vec4f>(y, x)[c]; });
  std::printf("[lensfun/cuda] %s: largest value difference to sampling at lensfun's coordinates %.6f\n",
              GetParam().model.c_str(), worst);
  EXPECT_LT(worst, 5e-3);
}

// Each instance is named after its maker, so every shot needs a different maker.
INSTANTIATE_TEST_SUITE_P(DatabaseLenses, CudaLensfunComparison, ::testing::ValuesIn(kShots),
                         [](const auto& info) { return std::string(info.param.maker); });

}  // namespace
}  // namespace varnix::test
