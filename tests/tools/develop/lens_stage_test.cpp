/*
 * Checks that ResolveLensCorrection maps LibRaw's maker and model names for three sample shots
 * onto a camera, a crop factor and a lens, with all three corrections switched on. It also checks
 * that a status is reported when the lens is unknown or the focal length is zero. The last test
 * runs one correction through both the CUDA and OpenCL backends and expects nearly identical
 * pixels.
 */
#include "tools/develop/lens_stage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "edit/runtime/lens/lens_image_helpers.h"
#include "opencl/kernels/lens_calib_reference.h"

namespace varnix::develop {
namespace {

// The shots of the generated samples as LibRaw reports them: normalised makers, models without them.
TEST(LensStageTest, FindsCameraAndLensFromLibRawsNames) {
  // Each case holds the shot as LibRaw reports it, the camera name the lookup should settle on,
  // and that camera's crop factor.
  const struct {
    ShotMetadata shot;
    std::string camera_model;
    float crop_factor;
  } cases[] = {
      {{"Canon", "EOS 5D Mark III", "Canon", "Canon EF 24-105mm f/4L IS USM", 24.0f, 4.0f, 3.0f},
       "Canon EOS 5D Mark III",
       1.0f},
      {{"Nikon", "D750", "Nikon", "Nikon AF-S Nikkor 16-35mm f/4G ED VR", 16.0f, 5.6f, 2.0f}, "Nikon D750", 1.0f},
      {{"Fujifilm", "X-T2", "Fujifilm", "XF18-55mmF2.8-4 R LM OIS", 18.0f, 4.0f, 1.5f}, "X-T2", 1.528f},
  };
  for (const auto& c : cases) {
    const LensCorrection correction = ResolveLensCorrection(c.shot, {600, 400});
    // ASSERT ends the whole test at the first unresolved case and prints that case's status text.
    ASSERT_TRUE(correction.Resolved()) << c.camera_model << ": " << LensStatusText(correction.status);
    EXPECT_EQ(correction.camera_model, c.camera_model);
    EXPECT_FLOAT_EQ(correction.crop_factor, c.crop_factor);
    EXPECT_EQ(correction.lens_model, c.shot.lens_model);
    EXPECT_EQ(correction.params.width, 600);
    EXPECT_EQ(correction.params.height, 400);
    EXPECT_TRUE(correction.params.apply_distortion && correction.params.apply_tca && correction.params.apply_vignetting)
        << c.camera_model;
    // The automatic scale hides every border, and a 1% smaller one would not.
    LensCalibGpuParams smaller = correction.params;
    smaller.scale *= 0.99f;
    EXPECT_LE(test::ReferenceBorderOvershoot(correction.params), 1e-3) << c.camera_model;
    EXPECT_GT(test::ReferenceBorderOvershoot(smaller), 0.0) << c.camera_model;
  }
}

TEST(LensStageTest, ReportsWhyNothingWasResolved) {
  const ShotMetadata unknown_lens{"Canon", "EOS 5D Mark III", "Acme", "Acme 13-17mm f/9 Pinhole", 15.0f, 9.0f, 0.0f};
  EXPECT_EQ(ResolveLensCorrection(unknown_lens, {600, 400}).status, LensProfileStatus::LensNotFound);
  // A zero focal length with a known lens gives InsufficientInput rather than a lookup failure.
  const ShotMetadata no_focal{"Canon", "EOS 5D Mark III", "Canon", "Canon EF 24-105mm f/4L IS USM", 0.0f, 4.0f, 0.0f};
  EXPECT_EQ(ResolveLensCorrection(no_focal, {600, 400}).status, LensProfileStatus::InsufficientInput);
  EXPECT_STREQ(LensStatusText(LensProfileStatus::LensNotFound), "lens not found");
}

TEST(LensStageTest, BothBackendsCorrectAlike) {
  const ShotMetadata shot{"Nikon", "D750", "Nikon", "Nikon AF-S Nikkor 16-35mm f/4G ED VR", 16.0f, 5.6f, 2.0f};
  const cv::Mat image = test::SmoothRgba(160, 96);
  const LensCorrection correction = ResolveLensCorrection(shot, image.size());
  ASSERT_TRUE(correction.Resolved());
  gpu::DeviceImage on_cuda(image);
  // The CUDA run takes no stream, while the OpenCL run is queued on stream, so that stream must be
  // waited on before its result is downloaded.
  ApplyLensCorrection(on_cuda, correction.params, LensBackend::kCuda, nullptr);
  gpu::DeviceStream stream;
  gpu::DeviceImage on_opencl(image);
  ApplyLensCorrection(on_opencl, correction.params, LensBackend::kOpenCl, &stream);
  stream.waitForCompletion();
  const cv::Mat a = test::Download(on_cuda);
  const cv::Mat b = test::Download(on_opencl);
  ASSERT_EQ(a.size(), image.size());
  EXPECT_GT(cv::norm(a, image, cv::NORM_INF), 0.05);  // the lens really changed the picture
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  // reshape(1) folds the channels into one, so the mean is a single average over every channel
  // value of the two results.
  EXPECT_LT(cv::mean(diff.reshape(1))[0], 1e-4);
}

}  // namespace
}  // namespace varnix::develop
