/*
 * Tests the OpenCL lens-calibration path and its OpenClImage container, using OpenCL API call
 * counters to show which operations launch kernels, reuse buffers or allocate new ones. Outputs
 * are compared against a CPU reference for vignetting and against the CUDA path on identical
 * parameter records. The fixture initializes the runtime once per suite and snapshots the counters
 * before each test. Tests retake before_ just before the call they measure, so uploads and setup
 * are not counted.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "common/error_of.h"
#include "edit/runtime/lens/cuda/cuda_lens_calibration.h"
#include "edit/runtime/lens/opencl/opencl_lens_calibration.h"
#include "lens_image_helpers.h"
#include "opencl/context/devicore.h"
#include "opencl/context/opencl_api_counters.h"
#include "opencl/programs/opencl_runtime.h"

namespace varnix::test {
namespace {

using opencl::OpenClImage;
using OpenCL::Geometry::ApplyLensCalibration;

class OpenClLensCalibration : public ::testing::Test {
 protected:
  // Runtime initialization happens once for the whole suite, not per test.
  static void SetUpTestSuite() { InitializeOpenClRuntime(OpenClInitializationOptions{}); }
  void SetUp() override { before_ = SnapshotOpenClApiCounters(); }
  // Counters are cumulative since the last snapshot, so two calls to Counted without a new
  // snapshot report overlapping totals.
  OpenClApiCounters Counted() const { return DeltaOpenClApiCounters(before_, SnapshotOpenClApiCounters()); }

  // counting_ is declared, and therefore constructed, before SetUp takes its snapshot.
  OpenClApiCounterScope counting_{true};
  OpenClApiCounters before_;
};

TEST_F(OpenClLensCalibration, EmptyImagesAndOtherTypes) {
  OpenClImage empty;
  // An empty image comes back untouched with no kernel enqueued.
  ApplyLensCalibration(empty, FullCorrectionRecord(8, 8));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(Counted().enqueue_ndrange, 0U);

  OpenClImage rgb;
  rgb.Create(4, 4, CV_32FC3);
  // Only four-channel float images are accepted; three-channel input fails with this text.
  EXPECT_EQ(ErrorOf([&] { ApplyLensCalibration(rgb, FullCorrectionRecord(4, 4)); }),
            "OpenCL lens calibration expects CV_32FC4 input.");
}

TEST_F(OpenClLensCalibration, VignettingOnlyKeepsTheBufferAndUsesTheRowPitch) {
  const cv::Mat host = SmoothRgba(1000, 3);
  LensCalibGpuParams p = FullCorrectionRecord(1000, 3);
  p.apply_distortion = p.apply_tca = 0;
  OpenClImage image = UploadOpenCl(host);
  // 1000 pixels × 4 channels × 4 bytes = 16000 bytes per row, with no padding.
  EXPECT_EQ(image.row_pitch(), 16000);
  const cl_mem buffer = image.buffer();
  before_ = SnapshotOpenClApiCounters();
  ApplyLensCalibration(image, p);
  const OpenClApiCounters counted = Counted();
  // The zero count cannot show an absence of launches, since this path's launches are not counted;
  // the buffer checks show the work is done in place.
  EXPECT_EQ(counted.enqueue_ndrange, 0U) << "the lens path's launches are not counted";
  EXPECT_EQ(counted.create_buffer, 0U);
  EXPECT_EQ(image.buffer(), buffer);

  RgbaImage reference = ToReference(host);
  ReferenceVignetting(reference, p);
  const cv::Mat out = Download(image);
  // The CPU reference indexes (x, y) while cv::Mat::at takes (row, column); both address row 2.
  for (int x : {0, 500, 999}) {
    EXPECT_NEAR(out.at<cv::Vec4f>(2, x)[0], reference.at(x, 2)[0], 1e-5) << x;
  }
}

TEST_F(OpenClLensCalibration, ImageCreateCropAndMove) {
  OpenClImage image;
  EXPECT_EQ(ErrorOf([&] { image.Create(0, 4, CV_32FC4); }), "OpenClImage: image dimensions must be positive.");
  image.Create(4, 3, CV_32FC1);
  const cl_mem first = image.buffer();
  before_ = SnapshotOpenClApiCounters();
  // The same size and type keeps the buffer. CV_8UC4 has the same 16 bytes per row as CV_32FC1 at
  // width 4, yet a new buffer is made and the old one released.
  image.Create(4, 3, CV_32FC1);
  EXPECT_EQ(image.buffer(), first);
  EXPECT_EQ(Counted().create_buffer, 0U);
  image.Create(4, 3, CV_8UC4);  // same bytes per row, another type: a new buffer
  EXPECT_EQ(Counted().create_buffer, 1U);
  EXPECT_EQ(Counted().release_mem_object, 1U);
  EXPECT_EQ(image.row_pitch(), 16);

  OpenClImage source = UploadOpenCl(SmoothRgba(10, 6));
  OpenClImage cropped;
  // Rect(5, 0, 6, 6) ends at column 11, past width 10. A zero width is also refused, as is
  // cropping an empty source.
  EXPECT_EQ(ErrorOf([&] { source.CropTo(cropped, cv::Rect(5, 0, 6, 6)); }), "OpenClImage: invalid crop rectangle.");
  EXPECT_EQ(ErrorOf([&] { source.CropTo(cropped, cv::Rect(0, 0, 0, 6)); }), "OpenClImage: invalid crop rectangle.");
  EXPECT_EQ(ErrorOf([&] { OpenClImage().CropTo(cropped, cv::Rect(0, 0, 1, 1)); }),
            "OpenClImage: cannot crop an empty image.");
  // The crop copies pixels exactly: the difference from the host sub-rectangle is 0.
  source.CropTo(cropped, cv::Rect(3, 2, 7, 4));
  EXPECT_EQ(MaxAbsDifference(Download(cropped), SmoothRgba(10, 6)(cv::Rect(3, 2, 7, 4))), 0.0);

  OpenClImage moved;
  // A moved-from image is left empty, with type -1.
  moved = std::move(cropped);
  EXPECT_TRUE(cropped.empty());
  EXPECT_EQ(cropped.type(), -1);
  EXPECT_EQ(moved.width(), 7);
}

TEST_F(OpenClLensCalibration, CropCoveringTheWholeImageCopiesNothing) {
  OpenClImage image = UploadOpenCl(SmoothRgba(12, 8));
  const cl_mem buffer = image.buffer();
  LensCalibGpuParams p;
  p.apply_crop = 1;
  p.crop_mode = 1;
  // A crop spanning [0, 1] on both axes is the whole image, so the existing buffer is kept and
  // nothing is allocated.
  const float whole[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  std::copy(whole, whole + 4, p.crop);
  before_ = SnapshotOpenClApiCounters();
  ApplyLensCalibration(image, p);
  EXPECT_EQ(image.buffer(), buffer);
  EXPECT_EQ(Counted().create_buffer, 0U);
}

// The same record and image through both paths: the CUDA kernels on the host backend and the OpenCL
// program on PoCL.
TEST_F(OpenClLensCalibration, AgreesWithTheCudaPath) {
  struct Case {
    const char* name;
    cv::Size size;
    LensCalibGpuParams params;
  };
  // The cases cover vignetting, distortion and TCA together; fisheye-to-rectilinear with the
  // three-term distortion model; linear TCA with a circle crop; and a rectangle crop whose sizes
  // come from the image.
  std::vector<Case> cases;
  cases.push_back({"vignetting, distortion, tca", {61, 37}, FullCorrectionRecord(61, 37)});
  LensCalibGpuParams fisheye = FullCorrectionRecord(48, 64);
  fisheye.lens_projection = 7;
  fisheye.target_projection = 1;
  fisheye.apply_projection = 1;
  fisheye.distortion_model = 3;
  fisheye.distortion_terms[0] = 0.01f;
  fisheye.distortion_terms[1] = -0.03f;
  fisheye.distortion_terms[2] = 0.02f;
  cases.push_back({"equisolid lens to rectilinear, ptlens", {48, 64}, fisheye});
  LensCalibGpuParams cropped = FullCorrectionRecord(50, 40);
  cropped.tca_model = 1;
  cropped.apply_circle_crop = cropped.apply_crop = 1;
  cropped.crop_mode = 2;
  const float circle[4] = {0.05f, 0.95f, 0.0f, 1.0f};
  std::copy(circle, circle + 4, cropped.crop);
  cases.push_back({"linear tca, circle crop", {50, 40}, cropped});
  LensCalibGpuParams rectangle = FullCorrectionRecord(45, 30);
  rectangle.apply_crop = 1;
  rectangle.crop_mode = 1;
  const float rect[4] = {0.1f, 0.85f, 0.2f, 0.9f};
  std::copy(rect, rect + 4, rectangle.crop);
  // Zero sizes in the record make both paths take the extent from the image.
  rectangle.width = rectangle.height = rectangle.crop_frame_width = 0;  // taken from the image
  cases.push_back({"rectangle crop, record sizes from the image", {45, 30}, rectangle});

  for (const Case& c : cases) {
    const cv::Mat host = SmoothRgba(c.size.width, c.size.height);
    gpu::DeviceImage cuda_image(host);
    CUDA::ApplyLensCalibration(cuda_image, c.params, nullptr);
    OpenClImage cl_image = UploadOpenCl(host);
    ApplyLensCalibration(cl_image, c.params);
    const cv::Mat cuda_out = Download(cuda_image);
    const cv::Mat cl_out = Download(cl_image);
    EXPECT_LE(MaxAbsDifference(cuda_out, cl_out), 1e-4) << c.name;
    // Requiring a visible change keeps the agreement check from passing when both paths leave the
    // image unchanged.
    EXPECT_GT(MaxAbsDifference(cuda_out, host), 1e-2) << c.name << ": the correction changes the image";
  }
}

// The kernels take bounds, coverage and edge clamping from the image: the record's width and height
// (of the image it was bound to) change nothing, on either path.
TEST_F(OpenClLensCalibration, RecordExtentDoesNotBoundTheImage) {
  // The CUDA result with the record bound to the real 40×24 image is the baseline. CUDA must match
  // it exactly and OpenCL within 1e-5 whatever the record's width and height.
  const cv::Size size(40, 24);
  const cv::Mat host = SmoothRgba(size.width, size.height);
  LensCalibGpuParams bound = FullCorrectionRecord(size.width, size.height);
  bound.apply_circle_crop = 1;
  bound.crop_mode = 2;
  const float circle[4] = {0.05f, 0.95f, 0.0f, 1.0f};
  std::copy(circle, circle + 4, bound.crop);
  gpu::DeviceImage expected_image(host);
  CUDA::ApplyLensCalibration(expected_image, bound, nullptr);
  const cv::Mat expected = Download(expected_image);
  struct Case {
    const char* name;
    int width, height;
  };
  for (const Case& c : {Case{"smaller", 17, 9}, Case{"larger", 400, 240}, Case{"narrower, taller", 30, 50}}) {
    LensCalibGpuParams p = bound;
    p.width = c.width;
    p.height = c.height;
    gpu::DeviceImage cuda_image(host);
    CUDA::ApplyLensCalibration(cuda_image, p, nullptr);
    OpenClImage cl_image = UploadOpenCl(host);
    ApplyLensCalibration(cl_image, p);
    EXPECT_EQ(MaxAbsDifference(Download(cuda_image), expected), 0.0) << c.name;
    EXPECT_LE(MaxAbsDifference(Download(cl_image), expected), 1e-5) << c.name;
  }
}

}  // namespace
}  // namespace varnix::test
