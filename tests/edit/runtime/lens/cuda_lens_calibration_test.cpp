/*
 * Tests CUDA::ApplyLensCalibration, which applies a LensCalibGpuParams record to a CV_32FC4 device
 * image, either rewriting it or replacing it with a smaller cropped one. Records come from
 * IdentityRecord, which sets only the normalisation, or from the shared helpers. Each test
 * downloads the result and compares it with host reference rules, hand-traced pixel values or a
 * plain sub-image. Together the tests cover the shortcut when there is nothing to do, the type
 * check, buffer lifetime on a deferred stream, circle and rectangle crops, edge fading,
 * projections without a source, and a failed launch ending the process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/deferred_streams.h"
#include "edit/runtime/lens/cuda/cuda_lens_calibration.h"
#include "edit/runtime/lens/lens_crop_rect.h"
#include "gpu_host/host_control.h"
#include "lens_image_helpers.h"

namespace varnix::test {
namespace {

using CUDA::ApplyLensCalibration;

// Sets only the normalisation: distances are scaled so the frame diagonal has length 1, and the
// centre is the middle pixel in those units. For 20 x 12, s = 1 / hypot(20, 12) ≈ 0.0429 and
// center_x = 9.5 * s. With every flag left at its default, the call changes nothing, as the next
// test expects.
LensCalibGpuParams IdentityRecord(int width, int height) {
  LensCalibGpuParams p;
  const double s = 1.0 / std::hypot(width, height);
  p.norm_scale = static_cast<float>(s);
  p.inv_norm_scale = static_cast<float>(1.0 / s);
  p.center_x = static_cast<float>((width - 1) * 0.5 * s);
  p.center_y = static_cast<float>((height - 1) * 0.5 * s);
  return p;
}

TEST(CudaLensCalibration, NothingToDoLeavesTheImageAlone) {
  gpu::DeviceImage empty;
  // An empty image stays empty even when a full correction is requested.
  ApplyLensCalibration(empty, FullCorrectionRecord(8, 8), nullptr);
  EXPECT_TRUE(empty.empty());

  const cv::Mat host = SmoothRgba(20, 12);
  gpu::DeviceImage image(host);
  // Saving the data pointer and the live allocation count shows that the identity call neither
  // reallocates nor copies the image.
  const unsigned char* data = image.data;
  const size_t allocations = gpu_host::LiveAllocationCount();
  ApplyLensCalibration(image, IdentityRecord(20, 12), nullptr);
  EXPECT_EQ(image.data, data);
  EXPECT_EQ(gpu_host::LiveAllocationCount(), allocations);
  EXPECT_EQ(MaxAbsDifference(Download(image), host), 0.0);

  // Turning vignetting on with its default terms must still leave every value exactly as it was.
  LensCalibGpuParams zero_vignetting = IdentityRecord(20, 12);
  zero_vignetting.apply_vignetting = 1;
  ApplyLensCalibration(image, zero_vignetting, nullptr);
  EXPECT_EQ(MaxAbsDifference(Download(image), host), 0.0);
}

// The type check runs before the nothing-to-do shortcut, so a three-channel image throws even with
// an all-default record.
TEST(CudaLensCalibration, RefusesOtherImageTypesEvenWithNothingToDo) {
  gpu::DeviceImage rgb(4, 4, CV_32FC3);
  try {
    ApplyLensCalibration(rgb, LensCalibGpuParams{}, nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CUDA::ApplyLensCalibration expects CV_32FC4 input");
  }
}

// For each size, the reference applies vignetting and then the warp on the host, and the GPU
// result on a stream must match every channel of every pixel within 1e-4. The sizes are odd,
// square or very narrow.
TEST(CudaLensCalibration, MatchesTheReferenceRulesOnOddSizes) {
  for (const cv::Size size : {cv::Size(37, 23), cv::Size(16, 16), cv::Size(5, 41)}) {
    const cv::Mat host = SmoothRgba(size.width, size.height);
    const LensCalibGpuParams p = FullCorrectionRecord(size.width, size.height);
    RgbaImage reference = ToReference(host);
    ReferenceVignetting(reference, p);
    reference = ReferenceWarp(reference, p);

    gpu::DeviceImage image(host);
    gpu::DeviceStream stream;
    ApplyLensCalibration(image, p, &stream);
    // The download must wait until the queued work has run.
    stream.waitForCompletion();
    const cv::Mat out = Download(image);
    double worst = 0;
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        for (int c = 0; c < 4; ++c)
          worst = std::max(worst, std::fabs(double(out.at<cv::Vec4f>(y, x)[c]) - reference.at(x, y)[c]));
      }
    }
    EXPECT_LT(worst, 1e-4) << size;
  }
}

// On a stream the call only queues its work: the source image it replaces and the crop's source must
// outlive the call until the stream has run. Deferred streams run the work after the call has dropped
// its references, so a buffer released too early is a use-after-free here.
TEST(CudaLensCalibration, StreamWorkOutlivesTheCallThatQueuedIt) {
  const int w = 48, h = 32;
  const cv::Mat host = SmoothRgba(w, h);
  LensCalibGpuParams p = FullCorrectionRecord(w, h);
  p.apply_crop = 1;
  p.crop_mode = 1;
  const float crop[4] = {0.1f, 0.8f, 0.05f, 0.9f};
  std::copy(crop, crop + 4, p.crop);

  // The expected image comes from a synchronous call without a stream, so lifetime questions
  // cannot affect it.
  gpu::DeviceImage expected(host);
  ApplyLensCalibration(expected, p, nullptr);

  test::DeferredStreamsScope deferred;
  gpu::DeviceStream stream;
  std::vector<gpu::DeviceImage> results;
  for (int call = 0; call < 2; ++call) {  // the second call drops what the first one kept once it ran
    results.emplace_back(host);
    ApplyLensCalibration(results.back(), p, &stream);
  }
  stream.waitForCompletion();
  for (const gpu::DeviceImage& image : results) {
    // The crop shrinks each result, so the sizes are checked before the pixels are compared.
    ASSERT_EQ(image.size(), expected.size());
    EXPECT_EQ(MaxAbsDifference(Download(image), Download(expected)), 0.0);
  }
}

// On an identity record the circle crop keeps the image size and the colour. It changes only
// alpha, which becomes 0 where a pixel centre lies outside the circle.
TEST(CudaLensCalibration, CircleCropResamplesInPlaceAndClearsAlphaOutside) {
  const int w = 40, h = 30;
  const cv::Mat host = SmoothRgba(w, h);
  LensCalibGpuParams p = IdentityRecord(w, h);
  p.apply_circle_crop = 1;
  p.crop_mode = 2;
  const float crop[4] = {0.1f, 0.9f, 0.0f, 1.0f};
  std::copy(crop, crop + 4, p.crop);
  gpu::DeviceImage image(host);
  ApplyLensCalibration(image, p, nullptr);
  const cv::Mat out = Download(image);
  // Circle: centre (20, 15), radius min(32, 30) / 2 = 15.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const cv::Vec4f got = out.at<cv::Vec4f>(y, x);
      const cv::Vec4f want = host.at<cv::Vec4f>(y, x);
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(got[c], want[c], 1e-5) << x << "," << y;
      // Pixel centres sit at x + 0.5. Pixel (0, 0) has dx = -19.5 and dy = -14.5, giving a squared
      // distance of 590.5 > 225, so its alpha must be 0.
      const float dx = x + 0.5f - 20.0f, dy = y + 0.5f - 15.0f;
      ASSERT_FLOAT_EQ(got[3], dx * dx + dy * dy > 225.0f ? 0.0f : want[3]) << x << "," << y;
    }
  }
}

// The image is a flat fill, and the record magnifies it about pixel (7.5, 3.5) in units of 1/16.
// This pulls source positions left of column 0 into the first output column, and the result shows
// how coverage falls off there.
TEST(CudaLensCalibration, CoverageFadesHalfAPixelOutside) {
  const int w = 16, h = 8;
  const cv::Mat host(h, w, CV_32FC4, cv::Scalar(0.8, 0.6, 0.4, 1.0));
  LensCalibGpuParams p;
  p.norm_scale = 0.0625f;
  p.inv_norm_scale = 16.0f;
  p.center_x = 7.5f * 0.0625f;
  p.center_y = 3.5f * 0.0625f;
  p.apply_distortion = 1;  // model 0 leaves positions; the scale below magnifies about the centre
  struct Case {
    float scale;  // maps column 0 to source column 7.5 - 7.5 / scale
    float first_column;
  };
  // At scale 0.9375, column 0 samples source column 7.5 - 8 = -0.5 and gets half coverage: red 0.4
  // of the 0.8 fill, alpha 0.5. At scale 7.5 / 9 it samples -1.5, and red and alpha are both 0.
  for (const Case c : {Case{0.9375f, 0.4f}, Case{7.5f / 9.0f, 0.0f}}) {
    p.scale = c.scale;
    gpu::DeviceImage image(host);
    ApplyLensCalibration(image, p, nullptr);
    const cv::Mat out = Download(image);
    EXPECT_NEAR(out.at<cv::Vec4f>(3, 0)[0], c.first_column, 1e-5) << c.scale;
    EXPECT_NEAR(out.at<cv::Vec4f>(3, 0)[3], c.first_column / 0.8f, 1e-5) << c.scale;
    // Column 7 lies next to the centre and samples well inside the frame, so it keeps the full
    // 0.8.
    EXPECT_NEAR(out.at<cv::Vec4f>(3, 7)[0], 0.8f, 1e-5) << c.scale;
  }
}

// Output pixels that no source ray reaches under the chosen projection pair come out as all zeros,
// alpha included.
TEST(CudaLensCalibration, ProjectionsWithoutSourceGiveZeroPixels) {
  struct Case {
    const char* name;
    int lens, target;
    float radius;  // normalised distance of the probed output pixel from the centre
  };
  for (const Case& c : {Case{"thoby beyond 1.47", 1, 8, 1.5f}, Case{"orthographic at r 1.2", 1, 5, 1.2f}}) {
    const int w = 64, h = 64;
    const cv::Mat host(h, w, CV_32FC4, cv::Scalar(0.5, 0.5, 0.5, 1.0));
    LensCalibGpuParams p;
    p.norm_scale = 0.05f;  // pixel 56 of the centre row lies 1.6 from the centre at 32
    p.inv_norm_scale = 20.0f;
    p.center_x = p.center_y = 32 * 0.05f;
    p.lens_projection = c.lens;
    p.target_projection = c.target;
    p.apply_projection = 1;
    gpu::DeviceImage image(host);
    ApplyLensCalibration(image, p, nullptr);
    const cv::Mat out = Download(image);
    // The probe column is the radius in pixels past the centre. A radius of 1.5 / 0.05 = 30 gives
    // column 62, and 1.2 gives column 56.
    const int x = 32 + static_cast<int>(std::lround(c.radius / 0.05f));
    EXPECT_EQ(out.at<cv::Vec4f>(32, x), cv::Vec4f(0, 0, 0, 0)) << c.name;
    EXPECT_NEAR(out.at<cv::Vec4f>(32, 32)[0], 0.5f, 1e-5) << c.name << ": the centre maps to itself";
  }
}

TEST(CudaLensCalibration, RectangleCropRoundsAndFollowsOrientation) {
  struct Case {
    int w, h;
    float crop[4];
    CropRoi expected;
  };
  // On a landscape frame, crop[0] and crop[1] give the horizontal edges and crop[2] and crop[3]
  // the vertical ones. For 1000 x 500 that is x from 100 to 900 and y from 100 to 400, so a region
  // of 800 x 300.
  const Case cases[] = {
      {1000, 500, {0.1f, 0.9f, 0.2f, 0.8f}, {100, 100, 800, 300}},
      {500, 1000, {0.1f, 0.9f, 0.2f, 0.8f}, {100, 100, 300, 800}},  // portrait: horizontal from crop[2], crop[3]
      {10, 10, {0.95f, 0.05f, 0.25f, 0.75f}, {1, 3, 9, 5}},         // pairs reordered; 2.5 rounds to 3
      {10, 10, {1.5f, 2.0f, -1.0f, -0.5f}, {9, 0, 1, 1}},           // clamped, extents at least 1
  };
  for (const Case& c : cases) {
    LensCalibGpuParams p;
    p.crop_frame_width = c.w;
    p.crop_frame_height = c.h;
    std::copy(c.crop, c.crop + 4, p.crop);
    const CropRoi roi = ComputeRectCropRoi(p);
    EXPECT_EQ(roi.x, c.expected.x) << c.w << "x" << c.h;
    EXPECT_EQ(roi.y, c.expected.y) << c.w << "x" << c.h;
    EXPECT_EQ(roi.width, c.expected.width) << c.w << "x" << c.h;
    EXPECT_EQ(roi.height, c.expected.height) << c.w << "x" << c.h;
  }

  // The full call with an identity record must give exactly the plain sub-image. For 100 x 50
  // these fractions keep x from 10 to 90 and y from 10 to 40.
  const cv::Mat host = SmoothRgba(100, 50);
  LensCalibGpuParams p = IdentityRecord(100, 50);
  p.apply_crop = 1;
  p.crop_mode = 1;
  const float crop[4] = {0.1f, 0.9f, 0.2f, 0.8f};
  std::copy(crop, crop + 4, p.crop);
  gpu::DeviceImage image(host);
  ApplyLensCalibration(image, p, nullptr);
  ASSERT_EQ(image.size(), cv::Size(80, 30));
  EXPECT_EQ(MaxAbsDifference(Download(image), host(cv::Rect(10, 10, 80, 30))), 0.0);
}

TEST(CudaLensCalibrationDeathTest, FailedLaunchIsLoggedAndEndsTheProcess) {
  // The threadsafe style runs the death check in a freshly executed copy of the test binary
  // instead of a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 65537 blocks down the image exceed the grid limit, so the launch itself fails.
  const auto tall_image = [] {
    gpu::DeviceImage image(65537 * 16, 1, CV_32FC4);
    LensCalibGpuParams p;
    p.apply_vignetting = 1;
    ApplyLensCalibration(image, p, nullptr);
  };
  // The child must exit with code 1 after logging a varnix.gpu error that names cudaGetLastError
  // and the cuda_lens_calib_ops tag with a number.
  EXPECT_EXIT(tall_image(), ::testing::ExitedWithCode(1),
              "\\[ERROR\\] \\[varnix.gpu\\] CUDA error invalid configuration argument in cudaGetLastError\\(\\) "
              "\\(cuda_lens_calib_ops:[0-9]+\\)");
}

}  // namespace
}  // namespace varnix::test
