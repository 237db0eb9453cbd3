// Lens correction on a test chart: a grid as a real lens would have recorded it (lensfun's own
// distortion, lateral chromatic aberration and vignetting applied in reverse), then corrected through
// the resolver's record on the CUDA path (host backend) and on the OpenCL path. Writes
// chart_before.png, chart_after_cuda.png and chart_after_opencl.png into the given directory.
#include <lensfun.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "edit/runtime/lens/cuda/cuda_lens_calibration.h"
#include "edit/runtime/lens/lens_calibration_resolver.h"
#include "edit/runtime/lens/lens_image_helpers.h"
#include "edit/runtime/lens/opencl/opencl_lens_calibration.h"
#include "opencl/programs/opencl_runtime.h"

namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 800;
constexpr float kFocal = 24.0f;
constexpr float kAperture = 4.0f;

// Grid lines every 50 pixels of the ideal image, antialiased over one pixel, on a mid-grey field.
float Chart(float x, float y) {
  const auto line = [](float v) {
    const float d = std::fabs(v - 50.0f * std::round(v / 50.0f));
    return std::fmax(0.0f, 1.5f - d);
  };
  return 0.25f + 0.7f * std::fmin(1.0f, std::fmax(line(x), line(y)));
}

// The chart as the lens records it: for every recorded pixel lensfun (reverse mode) gives the ideal
// position of each colour channel; then the lens's vignetting darkens it.
cv::Mat RecordedChart(const lfLens* lens) {
  lfModifier* modifier = lf_modifier_new(lens, 1.0f, kWidth, kHeight);
  lf_modifier_initialize(modifier, lens, LF_PF_F32, kFocal, kAperture, 1000.0f, 1.0f, lens->Type,
                         LF_MODIFY_DISTORTION | LF_MODIFY_TCA | LF_MODIFY_VIGNETTING, true);
  cv::Mat image(kHeight, kWidth, CV_32FC4);
  std::vector<float> coords(static_cast<size_t>(kWidth) * 6);
  for (int y = 0; y < kHeight; ++y) {
    lf_modifier_apply_subpixel_geometry_distortion(modifier, 0.0f, static_cast<float>(y), kWidth, 1, coords.data());
    for (int x = 0; x < kWidth; ++x) {
      const float* c = &coords[static_cast<size_t>(x) * 6];
      image.at<cv::Vec4f>(y, x) = {Chart(c[0], c[1]), Chart(c[2], c[3]), Chart(c[4], c[5]), 1.0f};
    }
  }
  lf_modifier_apply_color_modification(modifier, image.data, 0.0f, 0.0f, kWidth, kHeight,
                                       LF_CR_4(RED, GREEN, BLUE, UNKNOWN), kWidth * 16);
  lf_modifier_destroy(modifier);
  return image;
}

void WritePng(const std::filesystem::path& path, const cv::Mat& rgba) {
  cv::Mat bytes;
  rgba.convertTo(bytes, CV_8UC4, 255.0);
  cv::Mat bgr(bytes.size(), CV_8UC3);
  const int from_to[] = {0, 2, 1, 1, 2, 0};
  cv::mixChannels(&bytes, 1, &bgr, 1, from_to, 3);
  if (!cv::imwrite(path.string(), bgr)) throw std::runtime_error("cannot write " + path.string());
  std::printf("wrote %s (%dx%d)\n", path.c_str(), rgba.cols, rgba.rows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lens_chart_demo <output directory>\n");
    return 2;
  }
  try {
    const std::filesystem::path out(argv[1]);
    std::filesystem::create_directories(out);

    varnix::DevelopPayload payload;
    payload.lens_correction_enabled = true;
    payload.lens_crop = false;
    const varnix::RawRuntimeColorContext shot{
        "Canon", "Canon EOS 5D Mark III", "Canon", "Canon EF 24-105mm f/4L IS USM", kFocal, kAperture, 0.0f, 0.0f,
        1.0f};
    const auto params = varnix::LensCalibrationResolver::Resolve(payload, shot, {kWidth, kHeight}, {});
    if (!params) throw std::runtime_error("the lens did not resolve");
    std::printf("record: distortion model %d, tca model %d, vignetting %d, scale %.4f\n", params->distortion_model,
                params->tca_model, params->apply_vignetting, params->scale);

    lfDatabase* db = lf_db_new();
    lf_db_load_directory(db, varnix::LensCalibrationResolver::DefaultDatabasePath().c_str());
    const lfLens** lenses = lf_db_find_lenses_hd(db, nullptr, "Canon", "Canon EF 24-105mm f/4L IS USM", 0);
    if (lenses == nullptr || lenses[0] == nullptr) throw std::runtime_error("lens not in the database");
    const cv::Mat before = RecordedChart(lenses[0]);
    lf_free(lenses);
    lf_db_destroy(db);
    WritePng(out / "chart_before.png", before);

    varnix::gpu::DeviceImage cuda_image(before);
    varnix::CUDA::ApplyLensCalibration(cuda_image, *params, nullptr);
    const cv::Mat after_cuda = varnix::test::Download(cuda_image);
    WritePng(out / "chart_after_cuda.png", after_cuda);

    varnix::InitializeOpenClRuntime(varnix::OpenClInitializationOptions{});
    varnix::opencl::OpenClImage cl_image = varnix::test::UploadOpenCl(before);
    varnix::OpenCL::Geometry::ApplyLensCalibration(cl_image, *params);
    const cv::Mat after_opencl = varnix::test::Download(cl_image);
    WritePng(out / "chart_after_opencl.png", after_opencl);
    // Where a source position lies within rounding of a whole pixel, the ringing clamp may take its
    // bounds from either pair of neighbours, so a few edge pixels can differ by more than rounding.
    cv::Mat diff;
    cv::absdiff(after_cuda, after_opencl, diff);
    const cv::Mat above = diff.reshape(1) > 1e-4;
    std::printf("CUDA and OpenCL results: largest difference %.2e; %d of %zu values differ by more than 1e-4\n",
                cv::norm(diff, cv::NORM_INF), cv::countNonZero(above), diff.total() * 4);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lens_chart_demo: %s\n", e.what());
    return 1;
  }
}
