// The lens kernels against lensfun's own CPU correction for real lenses of the lensfun database: the
// record is built by hand from lensfun's interpolated calibration, lensfun's modifier supplies its
// vignetting gains and its per-channel source coordinates.
#include <gtest/gtest.h>
#include <lensfun.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "opencl/kernels/cl_test_fixture.h"
#include "opencl/kernels/lens_calib_reference.h"
#include "opencl/kernels/lensfun_lens_record.h"

namespace varnix::test {
namespace {

// The environment variable wins when it is set and non-empty; otherwise the fixed system path is
// used.
std::string DatabaseDir() {
  const char* dir = std::getenv("VARNIX_LENSFUN_DB_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/lensfun/version_1";
}

// A smooth image, so position differences show as small value differences.
RgbaImage SmoothImage(int width, int height) {
  // The pitch equals the width, so this image has no padding.
  RgbaImage img{width, height, width, std::vector<Rgba>(static_cast<size_t>(width) * height)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      img.at(x, y) = {0.5f + 0.4f * std::sin(0.05f * x) * std::cos(0.04f * y), 0.3f + 0.002f * x + 0.001f * y,
                      0.6f + 0.3f * std::cos(0.03f * (x + y)), 1.0f};
    }
  }
  return img;
}

std::vector<cl_float4> ToCl(const RgbaImage& img) {
  std::vector<cl_float4> out(img.pixels.size());
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = {{img.pixels[i][0], img.pixels[i][1], img.pixels[i][2], img.pixels[i][3]}};
  return out;
}

const LensShot kShots[] = {
    {"Canon", "Canon EF 24-105mm f/4L IS USM", 24.0f, 4.0f, 1000.0f, 300, 200},  // ptlens, poly3 TCA
    {"Sony", "FE 28mm f/2", 28.0f, 2.8f, 1000.0f, 240, 360},                     // poly3, portrait frame
};

// The two largest differences one warp comparison found.
struct WarpDifference {
  double position = 0.0;  // px, largest over pixels and channels
  double value = 0.0;     // largest over colour channels of pixels sampled away from the border
};

class LensfunComparisonTest : public ::testing::TestWithParam<LensShot> {
 protected:
  // Largest relative difference between the vignetting kernel's gains and lensfun's.
  double VignettingDifference(const LensfunLens& lens, const LensCalibGpuParams& p, double* corner_gain) {
    const int w = GetParam().width, h = GetParam().height;
    // Every input is 1, so each kernel output is the gain itself.
    RgbaImage ones{w, h, w, std::vector<Rgba>(static_cast<size_t>(w) * h, Rgba{1.0f, 1.0f, 1.0f, 1.0f})};
    // Four floats per pixel, all 1. The row stride passed below is w * 16 bytes, which is four
    // 4-byte floats per pixel.
    std::vector<float> lensfun_pixels(static_cast<size_t>(w) * h * 4, 1.0f);
    EXPECT_TRUE(lf_modifier_apply_color_modification(lens.modifier(), lensfun_pixels.data(), 0.0f, 0.0f, w, h,
                                                     LF_CR_4(RED, GREEN, BLUE, UNKNOWN), w * 16));
    ClTestBuffer buffer(ToCl(ones));
    cl_kernel kernel = program_.Kernel("edit_geometry_lens_vignetting_rgba32f");
    SetKernelArgs(kernel, buffer, cl_int{w}, p);
    RunKernel2DExact(kernel, static_cast<size_t>(w), static_cast<size_t>(h));
    const std::vector<cl_float4> ours = buffer.Read<cl_float4>();
    double worst = 0.0;
    for (size_t i = 0; i < ours.size(); ++i) {
      // The relative error is ours over lensfun's minus 1, for RGB only. Alpha must stay exactly
      // 1.
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(ours[i].s[c] / lensfun_pixels[i * 4 + c] - 1.0));
      EXPECT_EQ(ours[i].s[3], 1.0f);
    }
    *corner_gain = ours[0].s[1];
    return worst;
  }

  // Our warp kernel against the same Lanczos-3 sampler at lensfun's per-channel coordinates.
  WarpDifference WarpDifferenceTo(const std::vector<float>& coords, const LensCalibGpuParams& p) {
    const int w = GetParam().width, h = GetParam().height;
    WarpDifference diff;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const float* lf = &coords[(static_cast<size_t>(y) * w + x) * 6];
        const SourcePositions ours = ReferenceWarpPositions(x, y, p);
        const double* channel[3] = {ours.red, ours.green, ours.blue};
        for (int c = 0; c < 3; ++c) {
          // Euclidean distance in pixels between our source position and lensfun's, for this
          // channel.
          diff.position = std::max(diff.position, std::hypot(channel[c][0] - lf[2 * c], channel[c][1] - lf[2 * c + 1]));
        }
      }
    }
    const RgbaImage source = SmoothImage(w, h);
    ClTestBuffer src(ToCl(source));
    // The destination pitch is w, matching the width passed to the kernel.
    ClTestBuffer dst(static_cast<size_t>(w) * h * sizeof(cl_float4));
    cl_kernel kernel = program_.Kernel("edit_geometry_lens_warp_rgba32f");
    SetKernelArgs(kernel, src, cl_int{w}, dst, cl_int{w}, p);
    RunKernel2DExact(kernel, static_cast<size_t>(w), static_cast<size_t>(h));
    const std::vector<cl_float4> out = dst.Read<cl_float4>();
    // The lambda reads the kernel output at pixel x, y and channel c.
    diff.value = LargestDifferenceToLensfunSampling(
        source, coords, [&](int x, int y, int c) { return out[static_cast<size_t>(y) * w + x].s[c]; });
    return diff;
  }

  ClTestProgram program_{LensCalibProgramSources(), "-cl-std=CL1.2"};
};

TEST_P(LensfunComparisonTest, RecordCarriesEveryCorrection) {
  const LensfunLens lens(DatabaseDir(), GetParam());
  const LensCalibGpuParams& p = lens.record();
  // These lenses are expected to yield vignetting, distortion and TCA together. The
  // lensfun-convention record must change the scale.
  EXPECT_TRUE(p.apply_vignetting && p.apply_distortion && p.apply_tca);
  EXPECT_EQ(p.tca_model, 2);
  EXPECT_EQ(p.vignetting_model, 1);
  EXPECT_NE(lens.LensfunConventionRecord().scale, 1.0f);
}

TEST_P(LensfunComparisonTest, VignettingGainMatchesLensfun) {
  const LensfunLens lens(DatabaseDir(), GetParam());
  double corner_gain = 0.0;
  // The corner gain printed is from the second call, the lensfun-normalised record.
  const double as_resolved = VignettingDifference(lens, lens.record(), &corner_gain);
  const double same_normalisation = VignettingDifference(lens, lens.LensfunConventionRecord(), &corner_gain);
  std::printf(
      "[lensfun] %s %dx%d: corner gain %.4f; largest relative gain difference %.5f as resolved, "
      "%.6f with lensfun's normalisation\n",
      GetParam().model.c_str(), GetParam().width, GetParam().height, corner_gain, as_resolved, same_normalisation);
  EXPECT_GT(corner_gain, 1.2);  // the correction is real
  EXPECT_LT(same_normalisation, 1e-4);
  // Each threshold is loose on purpose. A corner gain above 1.2 shows vignetting really happens,
  // and a limit of 0.1 allows for the one-pixel difference in diagonals.
  EXPECT_LT(as_resolved, 0.1);  // the diagonals differ by one pixel
}

TEST_P(LensfunComparisonTest, WarpMatchesLensfunCoordinates) {
  const LensfunLens lens(DatabaseDir(), GetParam());
  const int w = GetParam().width, h = GetParam().height;
  std::vector<float> coords(static_cast<size_t>(w) * h * 6);
  // lensfun fills the per-channel coordinates for the whole frame, starting at 0, 0.
  ASSERT_TRUE(lf_modifier_apply_subpixel_geometry_distortion(lens.modifier(), 0.0f, 0.0f, w, h, coords.data()));
  // This is how far lensfun moves any channel from its own pixel. It must exceed 2 px, so that
  // close agreement below is not trivial.
  double largest_shift = 0.0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float* lf = &coords[(static_cast<size_t>(y) * w + x) * 6];
      for (int c = 0; c < 3; ++c) {
        largest_shift = std::max(
            largest_shift, std::hypot(static_cast<double>(lf[2 * c]) - x, static_cast<double>(lf[2 * c + 1]) - y));
      }
    }
  }
  const WarpDifference as_resolved = WarpDifferenceTo(coords, lens.record());
  const WarpDifference same_conventions = WarpDifferenceTo(coords, lens.LensfunConventionRecord());
  std::printf(
      "[lensfun] %s %dx%d: largest source shift %.2f px; against lensfun's coordinates the record as "
      "resolved differs by up to %.3f px (values %.4f), with lensfun's normalisation and scale by %.4f px "
      "(values %.6f)\n",
      GetParam().model.c_str(), w, h, largest_shift, as_resolved.position, as_resolved.value, same_conventions.position,
      same_conventions.value);
  EXPECT_GT(largest_shift, 2.0);  // the correction moves pixels
  // Only the lensfun-convention record is held to these limits. The record as resolved is printed
  // but not asserted.
  EXPECT_LT(same_conventions.position, 0.1);
  EXPECT_LT(same_conventions.value, 5e-3);
}

// Each test name ends with the lens maker.
INSTANTIATE_TEST_SUITE_P(DatabaseLenses, LensfunComparisonTest, ::testing::ValuesIn(kShots),
                         [](const auto& info) { return std::string(info.param.maker); });

}  // namespace
}  // namespace varnix::test
