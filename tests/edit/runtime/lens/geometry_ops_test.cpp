/*
 * Tests the CUDA geometry operations ResizeLinear, ResizeAreaApprox, WarpAffineLinear and
 * Downsample2xBox on float images. Most cases upload a host image, run the operation through Apply
 * into a separate destination, and compare the download with hand-computed pixels or with another
 * operation. Some tests check that an empty source empties the destination, and that each
 * validation failure throws its exact message. The last test runs each operation in place, into a
 * second header or into a corner of its own source, with and without deferred streams, and expects
 * the same bytes as a separate destination.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <functional>
#include <optional>

#include "common/deferred_streams.h"
#include "common/error_of.h"
#include "edit/runtime/lens/cuda/cuda_geometry.h"
#include "lens_image_helpers.h"

namespace varnix::test {
namespace {

using namespace varnix::CUDA;

// Writes (y * 100 + i) * 0.01 into each float of a row, where i counts floats along the row, so no
// two values are equal. With three channels, pixel (1, 0) holds 0.03, 0.04 and 0.05. Only float
// types are filled correctly.
cv::Mat Ramp(int width, int height, int type) {
  cv::Mat m(height, width, type);
  const int channels = m.channels();
  for (int y = 0; y < height; ++y) {
    float* row = m.ptr<float>(y);
    for (int i = 0; i < width * channels; ++i) row[i] = static_cast<float>(y * 100 + i) * 0.01f;
  }
  return m;
}

// Runs op from a fresh upload into an empty destination, then synchronises the whole device so the
// download sees finished work.
cv::Mat Apply(const std::function<void(const gpu::DeviceImage&, gpu::DeviceImage&)>& op, const cv::Mat& host) {
  gpu::DeviceImage src(host);
  gpu::DeviceImage dst;
  op(src, dst);
  cudaDeviceSynchronize();
  return Download(dst);
}

// Every operation releases its destination when the source is empty, even when the requested size
// (0 x 0, or a negative width) would otherwise be rejected.
TEST(CudaGeometry, EmptySourceReleasesTheDestination) {
  gpu::DeviceImage empty;
  gpu::DeviceImage dst(4, 4, CV_32FC1);
  ResizeLinear(empty, dst, cv::Size(0, 0));
  EXPECT_TRUE(dst.empty());
  dst.create(4, 4, CV_32FC1);
  ResizeAreaApprox(empty, dst, cv::Size(2, 2));
  EXPECT_TRUE(dst.empty());
  dst.create(4, 4, CV_32FC1);
  WarpAffineLinear(empty, dst, cv::Mat(), cv::Size(-1, 2), cv::Scalar());
  EXPECT_TRUE(dst.empty());
  dst.create(4, 4, CV_32FC1);
  Downsample2xBox(empty, dst);
  EXPECT_TRUE(dst.empty());
}

// Each call must fail with exactly the paired message. The byte-image calls with size {0, 3} show
// that ResizeLinear checks the size before the type.
TEST(CudaGeometry, ValidationMessagesInOrder) {
  gpu::DeviceImage src(cv::Mat(4, 4, CV_32FC1, cv::Scalar(1)));
  gpu::DeviceImage bytes(cv::Mat(4, 4, CV_8UC4, cv::Scalar(1)));
  gpu::DeviceImage dst;
  const cv::Mat identity = (cv::Mat_<float>(2, 3) << 1, 0, 0, 0, 1, 0);
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] {
         ResizeLinear(src, dst, {0, 3});
       },
       "CUDA::ResizeLinear: destination size must be positive"},
      {[&] {
         ResizeLinear(bytes, dst, {0, 3});
       },
       "CUDA::ResizeLinear: destination size must be positive"},
      {[&] {
         ResizeLinear(bytes, dst, {2, 2});
       },
       "CUDA::ResizeLinear: unsupported image type"},
      {[&] {
         ResizeAreaApprox(src, dst, {2, -1});
       },
       "CUDA::ResizeAreaApprox: destination size must be positive"},
      {[&] {
         ResizeAreaApprox(bytes, dst, {2, 2});
       },
       "CUDA::ResizeAreaApprox: unsupported image type"},
      {[&] {
         WarpAffineLinear(src, dst, identity, {0, 0}, {});
       },
       "CUDA::WarpAffineLinear: output size must be positive"},
      {[&] {
         WarpAffineLinear(bytes, dst, identity, {2, 2}, {});
       },
       "CUDA::WarpAffineLinear: unsupported image type"},
      {[&] {
         WarpAffineLinear(src, dst, cv::Mat::eye(3, 3, CV_32F), {2, 2}, {});
       },
       "CUDA::WarpAffineLinear: matrix must be 2x3"},
      {[&] {
         WarpAffineLinear(src, dst, cv::Mat::zeros(2, 3, CV_8U), {2, 2}, {});
       },
       "CUDA::WarpAffineLinear: matrix type must be CV_32F or CV_64F"},
      {[&] { Downsample2xBox(bytes, dst); }, "CUDA::Downsample2xBox: unsupported image type"},
  };
  // The loop compares the message each call fails with against its paired text.
  for (const auto& [call, message] : cases) EXPECT_EQ(ErrorOf(call), message);

  // A wrapped image whose rows overlap cannot be read as rows of its width.
  gpu::DeviceImage narrow_step(4, 4, CV_32FC1, src.data, 8);
  // A step of 8 bytes holds two floats, but a row of 4 floats needs 16.
  EXPECT_EQ(ErrorOf([&] {
              ResizeLinear(narrow_step, dst, {2, 2});
            }),
            "CUDA::ResizeLinear: source step is smaller than row byte width");
  EXPECT_EQ(ErrorOf([&] { Downsample2xBox(narrow_step, dst); }),
            "CUDA::Downsample2xBox: source step is smaller than row byte width");
}

// Output centres map to source (x + 0.5) / 2 - 0.5, and samples outside the source weigh 0. Output
// (0, 0) samples (-0.25, -0.25) and keeps 0.75 * 0.75 = 0.5625. Row 0, column 1 samples x = 0.25,
// fully inside, and keeps the vertical 0.75.
TEST(CudaGeometry, BilinearUpscaleDarkensTheBorder) {
  const cv::Mat out = Apply(
      [](auto& s, auto& d) {
        ResizeLinear(s, d, {8, 8});
      },
      cv::Mat(4, 4, CV_32FC1, cv::Scalar(1)));
  ASSERT_EQ(out.size(), cv::Size(8, 8));
  EXPECT_FLOAT_EQ(out.at<float>(0, 0), 0.5625f);
  EXPECT_FLOAT_EQ(out.at<float>(0, 1), 0.75f);
  EXPECT_FLOAT_EQ(out.at<float>(3, 4), 1.0f);
}

TEST(CudaGeometry, AreaResizeAveragesFootprints) {
  const cv::Mat src = Ramp(4, 4, CV_32FC1);
  // Halving averages each 2 x 2 block exactly.
  const cv::Mat half = Apply([](auto& s, auto& d) { ResizeAreaApprox(s, d, {2, 2}); }, src);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      EXPECT_NEAR(half.at<float>(y, x), cv::mean(src(cv::Rect(2 * x, 2 * y, 2, 2)))[0], 1e-6);
    }
  }
  // Width grows: bilinear on both axes.
  const cv::Mat wide = Apply([](auto& s, auto& d) { ResizeAreaApprox(s, d, {8, 2}); }, src);
  const cv::Mat bilinear = Apply([](auto& s, auto& d) { ResizeLinear(s, d, {8, 2}); }, src);
  EXPECT_EQ(MaxAbsDifference(wide, bilinear), 0.0);
  // Shrink by 1.5: the footprint [0, 1.5) weighs pixel 1 by half.
  const cv::Mat src3 = Ramp(3, 3, CV_32FC1);
  const cv::Mat two = Apply([](auto& s, auto& d) { ResizeAreaApprox(s, d, {2, 2}); }, src3);
  const auto p = [&](int x, int y) { return src3.at<float>(y, x); };
  // The scale is 1.5 on both axes, so output (0, 0) covers source [0, 1.5) in x and y. The weights
  // are 1, 0.5, 0.5 and 0.25, which sum to 2.25.
  const float want = (p(0, 0) + 0.5f * p(1, 0) + 0.5f * p(0, 1) + 0.25f * p(1, 1)) / 2.25f;
  EXPECT_NEAR(two.at<float>(0, 0), want, 1e-6);
}

// A 5 x 3 source gives 3 x 2, with odd edges rounded up. A block cut by the edge averages only the
// pixels it has: the last column averages two pixels, and the bottom-right block uses one.
TEST(CudaGeometry, BoxDownsampleAveragesWhatExists) {
  const cv::Mat src = Ramp(5, 3, CV_32FC3);
  const cv::Mat out = Apply([](auto& s, auto& d) { Downsample2xBox(s, d); }, src);
  ASSERT_EQ(out.size(), cv::Size(3, 2));
  ASSERT_EQ(out.type(), CV_32FC3);
  for (int c = 0; c < 3; ++c) {
    const auto p = [&](int x, int y) { return src.at<cv::Vec3f>(y, x)[c]; };
    EXPECT_NEAR(out.at<cv::Vec3f>(0, 0)[c], (p(0, 0) + p(1, 0) + p(0, 1) + p(1, 1)) / 4, 1e-6);
    EXPECT_NEAR(out.at<cv::Vec3f>(0, 2)[c], (p(4, 0) + p(4, 1)) / 2, 1e-6);
    EXPECT_NEAR(out.at<cv::Vec3f>(1, 2)[c], p(4, 2), 1e-6);
  }
}

TEST(CudaGeometry, AffineWarpIdentityAndBorder) {
  const cv::Mat src = Ramp(7, 5, CV_32FC4);
  const cv::Mat identity64 = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0);
  // A double-precision identity matrix must copy the image exactly.
  const cv::Mat same = Apply([&](auto& s, auto& d) { WarpAffineLinear(s, d, identity64, {7, 5}, {}); }, src);
  EXPECT_EQ(MaxAbsDifference(same, src), 0.0);

  // The matrix sends each output pixel to its source position. x - 0.5 puts column 0 halfway
  // between the border value and source column 0, and column 3 halfway between columns 2 and 3.
  const cv::Mat shift = (cv::Mat_<float>(2, 3) << 1, 0, -0.5f, 0, 1, 0);
  const cv::Scalar border(10, 20, 30, 40);
  const cv::Mat out = Apply([&](auto& s, auto& d) { WarpAffineLinear(s, d, shift, {7, 5}, border); }, src);
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(out.at<cv::Vec4f>(2, 0)[c], 0.5f * border[c] + 0.5f * src.at<cv::Vec4f>(2, 0)[c], 1e-5);
    EXPECT_NEAR(out.at<cv::Vec4f>(2, 3)[c], 0.5f * (src.at<cv::Vec4f>(2, 2)[c] + src.at<cv::Vec4f>(2, 3)[c]), 1e-5);
  }
}

// Callers write op(img, img) naturally: an in-place call, or one into another header or a part of the
// same pixels, gives what a separate destination gets.
TEST(CudaGeometry, InPlaceCallsMatchSeparateDestinations) {
  using Op = std::function<void(const gpu::DeviceImage&, gpu::DeviceImage&)>;
  // kSameImage passes one image as both source and destination. kOtherHeader passes a second
  // header on the same pixels. kCornerOfSource passes a view of the source's top-left corner,
  // sized to the result.
  enum class Destination { kSameImage, kOtherHeader, kCornerOfSource };
  // Turns a 6 x 5 image by half a turn: half of the pixels read what the other half writes.
  const cv::Mat half_turn = (cv::Mat_<double>(2, 3) << -1, 0, 5, 0, -1, 4);
  const cv::Mat shift = (cv::Mat_<float>(2, 3) << 1, 0, -1.25f, 0, 1, 0.5f);
  const cv::Mat back = (cv::Mat_<float>(2, 3) << 1, 0, -0.5f, 0, 1, -0.5f);
  struct Case {
    const char* what;
    Op op;
    int type;
    Destination destination;
  };
  // Each case is compared with Apply's result for the same host image, where source and
  // destination never share memory.
  const Case cases[] = {
      {"ResizeLinear up",
       [](auto& s, auto& d) {
         ResizeLinear(s, d, {11, 7});
       },
       CV_32FC1, Destination::kSameImage},
      {"ResizeLinear down",
       [](auto& s, auto& d) {
         ResizeLinear(s, d, {4, 3});
       },
       CV_32FC3, Destination::kSameImage},
      {"ResizeLinear same size",
       [](auto& s, auto& d) {
         ResizeLinear(s, d, {6, 5});
       },
       CV_32FC4, Destination::kSameImage},
      {"ResizeAreaApprox shrink",
       [](auto& s, auto& d) {
         ResizeAreaApprox(s, d, {4, 3});
       },
       CV_32FC1, Destination::kSameImage},
      {"ResizeAreaApprox grow",
       [](auto& s, auto& d) {
         ResizeAreaApprox(s, d, {9, 5});
       },
       CV_32FC4, Destination::kSameImage},
      {"WarpAffineLinear same size",
       [&](auto& s, auto& d) {
         WarpAffineLinear(s, d, half_turn, {6, 5}, {7});
       },
       CV_32FC1, Destination::kSameImage},
      {"WarpAffineLinear other size",
       [&](auto& s, auto& d) {
         WarpAffineLinear(s, d, shift, {8, 3}, {1, 2, 3});
       },
       CV_32FC3, Destination::kSameImage},
      {"WarpAffineLinear other header",
       [&](auto& s, auto& d) {
         WarpAffineLinear(s, d, half_turn, {6, 5}, {});
       },
       CV_32FC4, Destination::kOtherHeader},
      {"WarpAffineLinear corner",
       [&](auto& s, auto& d) {
         WarpAffineLinear(s, d, back, {4, 3}, {});
       },
       CV_32FC1, Destination::kCornerOfSource},
      {"Downsample2xBox", [](auto& s, auto& d) { Downsample2xBox(s, d); }, CV_32FC3, Destination::kSameImage},
      {"Downsample2xBox corner", [](auto& s, auto& d) { Downsample2xBox(s, d); }, CV_32FC4,
       Destination::kCornerOfSource},
  };
  // Deferred streams run the kernels after the call has returned: pixels it stopped holding by then
  // are a use-after-free.
  for (const bool deferred : {false, true}) {
    // The scope exists only on the second pass, so the first pass runs streams normally.
    std::optional<DeferredStreamsScope> scope;
    if (deferred) scope.emplace();
    for (const Case& c : cases) {
      const cv::Mat host = Ramp(6, 5, c.type);
      const cv::Mat expected = Apply(c.op, host);
      gpu::DeviceImage image(host);
      gpu::DeviceImage view;
      switch (c.destination) {
        case Destination::kSameImage:
          c.op(image, image);
          view = image;
          break;
        case Destination::kOtherHeader:
          view = image;
          c.op(image, view);
          break;
        case Destination::kCornerOfSource:
          // The corner view overlaps the pixels the operation reads, so writes can land on source
          // values that are still needed.
          view = image(cv::Rect(cv::Point(0, 0), expected.size()));
          c.op(image, view);
          // A destination of the right size keeps its memory, here the source's corner.
          EXPECT_EQ(view.data, image.data) << c.what;
          break;
      }
      // The source header is released before synchronising, so any pixels still needed by queued
      // work must be held by the operation itself.
      image.release();
      cudaDeviceSynchronize();
      EXPECT_EQ(MaxAbsDifference(Download(view), expected), 0.0) << c.what << (deferred ? ", deferred" : "");
    }
  }
}

}  // namespace
}  // namespace varnix::test
