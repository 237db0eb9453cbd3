#include "tools/develop/develop_color.h"

#include <gtest/gtest.h>

#include <cmath>

namespace varnix::develop {
namespace {

// Sizes that are not multiples of the 16 x 16 block, so the edge blocks' bounds checks matter.
constexpr int kWidth = 37;
constexpr int kHeight = 21;

cv::Mat Download(const gpu::DeviceImage& image) {
  cv::Mat host;
  image.download(host);
  return host;
}

TEST(DevelopColorTest, CameraToLinearSrgbAppliesTheMatrixAndGainWithOpaqueAlpha) {
  cv::Mat camera(kHeight, kWidth, CV_32FC3);
  cv::randu(camera, -0.1, 1.2);
  const cv::Matx33f matrix(1.9f, -0.8f, -0.1f, -0.2f, 1.6f, -0.4f, 0.02f, -0.5f, 1.5f);
  const float gain = std::exp2(0.7f);
  const gpu::DeviceImage input(camera);  // alive until the download has waited for the work
  gpu::DeviceImage rgba;
  CameraToLinearSrgb(input, matrix, gain, rgba, nullptr);
  ASSERT_EQ(rgba.type(), CV_32FC4);
  const cv::Mat result = Download(rgba);
  ASSERT_EQ(result.size(), camera.size());
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const cv::Vec3f expected = gain * (matrix * camera.at<cv::Vec3f>(y, x));
      const cv::Vec4f got = result.at<cv::Vec4f>(y, x);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], expected[c], 1e-5f) << x << "," << y << "," << c;
      EXPECT_EQ(got[3], 1.0f);
    }
  }
}

TEST(DevelopColorTest, EncodeSrgb16ClipsAppliesTheTransferCurveAndStoresBlueFirst) {
  const struct {
    float linear;
    int code;
  } cases[] = {
      {-0.5f, 0},     {0.0f, 0},     {0.001f, 847}, {0.0031308f, 2651},
      {0.18f, 30235}, {0.5f, 48192}, {1.0f, 65535}, {3.0f, 65535},
  };
  const int n = static_cast<int>(std::size(cases));
  cv::Mat rgba(kHeight, kWidth, CV_32FC4, cv::Scalar(0.0f, 0.0f, 0.0f, 1.0f));
  // Case i in red at column i, in green at column i + 8, in blue at column i + 16 of every row.
  for (int y = 0; y < kHeight; ++y) {
    for (int i = 0; i < n; ++i) {
      rgba.at<cv::Vec4f>(y, i)[0] = cases[i].linear;
      rgba.at<cv::Vec4f>(y, i + 8)[1] = cases[i].linear;
      rgba.at<cv::Vec4f>(y, i + 16)[2] = cases[i].linear;
    }
  }
  const gpu::DeviceImage input(rgba);
  gpu::DeviceImage bgr;
  EncodeSrgb16(input, bgr, nullptr);
  ASSERT_EQ(bgr.type(), CV_16UC3);
  const cv::Mat result = Download(bgr);
  for (int y = 0; y < kHeight; y += kHeight - 1) {
    for (int i = 0; i < n; ++i) {
      for (int channel = 0; channel < 3; ++channel) {
        // Blue first: red lands in element 2.
        const cv::Vec3w pixel = result.at<cv::Vec3w>(y, i + 8 * channel);
        EXPECT_NEAR(pixel[2 - channel], cases[i].code, 1) << cases[i].linear << " channel " << channel;
        EXPECT_EQ(pixel[(2 - channel + 1) % 3], 0);
      }
    }
  }
}

TEST(DevelopColorTest, RefusesImagesOfTheWrongType) {
  gpu::DeviceImage out;
  const gpu::DeviceImage gray(4, 4, CV_32FC1);  // refused before anything reads it
  EXPECT_THROW(CameraToLinearSrgb(gray, cv::Matx33f::eye(), 1.0f, out, nullptr), std::runtime_error);
  EXPECT_THROW(EncodeSrgb16(gray, out, nullptr), std::runtime_error);
  EXPECT_THROW(EncodeSrgb16(gpu::DeviceImage(), out, nullptr), std::runtime_error);
}

}  // namespace
}  // namespace varnix::develop
