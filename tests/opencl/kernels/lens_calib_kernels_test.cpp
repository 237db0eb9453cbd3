/*
 * Tests the two lens-calibration OpenCL kernels against CPU reference code: vignetting, which
 * rewrites a buffer in place, and a warp into a separate destination. Images are pitched RGBA
 * float rows whose columns past the width hold a sentinel, so every run can prove that the kernels
 * left the padding alone. BaseRecord sets the pixel normalisation and the optical centre. Each
 * test switches on single corrections, converts the image to cl_float4, launches width by height
 * work items and reads the buffer back. Parameterised suites cover vignetting terms, distortion
 * models, TCA, projection changes and circle crop, and single tests pin down exact edge values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "edit/runtime/lens/lens_calib_gpu_params.h"
#include "opencl/kernels/cl_test_fixture.h"
#include "opencl/kernels/lens_calib_reference.h"

namespace varnix::test {
namespace {

// Far below anything MakeImage produces, so finding it in a padding column shows that memory was
// never written.
constexpr float kSentinel = -777.0f;

// Noise on a smooth ramp: exercises the ringing clamp and the edge reads.
RgbaImage MakeImage(int width, int height, int pitch, unsigned seed) {
  // The whole pitch times height is filled with the sentinel. The loops below overwrite only the
  // first width columns, so columns width to pitch-1 keep it.
  RgbaImage img{
      width, height, pitch,
      std::vector<Rgba>(static_cast<size_t>(pitch) * height, Rgba{kSentinel, kSentinel, kSentinel, kSentinel})};
  // A fixed seed makes each image reproducible. Each test passes its own seed.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(0.0f, 0.3f);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Red spans about 0.1 to 1.2 and alpha spans 0.5 to 0.8, so alpha is checked against values
      // other than 1.
      img.at(x, y) = {0.5f + 0.4f * std::sin(0.3f * x) + noise(rng), 0.2f + 0.01f * y + noise(rng),
                      0.7f - 0.005f * x + noise(rng), 0.5f + noise(rng)};
    }
  }
  return img;
}

// A record whose normalised unit is `pixels_per_unit` pixels, centred on the image shifted by
// (shift_x, shift_y) pixels.
LensCalibGpuParams BaseRecord(int width, int height, float pixels_per_unit, float shift_x = 0.0f,
                              float shift_y = 0.0f) {
  // Value-initialised, so every apply flag, model and term starts at zero. Only the frame size,
  // normalisation and centre are set here.
  LensCalibGpuParams p{};
  p.width = p.crop_frame_width = width;
  p.height = p.crop_frame_height = height;
  // norm_scale converts pixels to normalised units and inv_norm_scale converts back. For example,
  // 20 pixels per unit gives 0.05.
  p.norm_scale = 1.0f / pixels_per_unit;
  p.inv_norm_scale = pixels_per_unit;
  // The centre is the midpoint of the pixel centres, (width-1)/2, plus the shift, in normalised
  // units. For width 5 at 2 pixels per unit this is 2 * 0.5 = 1.0, so pixel x = 0 sits at n = -1.
  p.center_x = (0.5f * static_cast<float>(width - 1) + shift_x) * p.norm_scale;
  p.center_y = (0.5f * static_cast<float>(height - 1) + shift_y) * p.norm_scale;
  return p;
}

// Copies every pitch times height element, padding included, so the sentinel padding reaches the
// device buffer.
std::vector<cl_float4> ToCl(const RgbaImage& img) {
  std::vector<cl_float4> out(img.pixels.size());
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = {{img.pixels[i][0], img.pixels[i][1], img.pixels[i][2], img.pixels[i][3]}};
  return out;
}

// values must hold pitch times height elements, or at() will index past the copied pixels.
RgbaImage FromCl(const std::vector<cl_float4>& values, int width, int height, int pitch) {
  RgbaImage img{width, height, pitch, std::vector<Rgba>(values.size())};
  for (size_t i = 0; i < values.size(); ++i)
    img.pixels[i] = {values[i].s[0], values[i].s[1], values[i].s[2], values[i].s[3]};
  return img;
}

class LensCalibKernelsTest : public ::testing::Test {
 protected:
  // A single buffer is both read and written. Whatever the kernel does to the padding shows in the
  // returned image.
  RgbaImage RunVignetting(const RgbaImage& image, const LensCalibGpuParams& params) {
    ClTestBuffer buffer(ToCl(image));
    cl_kernel kernel = program_.Kernel("edit_geometry_lens_vignetting_rgba32f");
    SetKernelArgs(kernel, buffer, static_cast<cl_int>(image.pitch), params);
    // The global range is width by height, not the pitch, so any change to a padding column means
    // a write outside the image.
    RunKernel2DExact(kernel, static_cast<size_t>(image.width), static_cast<size_t>(image.height));
    return FromCl(buffer.Read<cl_float4>(), image.width, image.height, image.pitch);
  }

  // The destination has its own pitch and starts filled with the sentinel.
  RgbaImage RunWarp(const RgbaImage& source, int dst_pitch, const LensCalibGpuParams& params) {
    ClTestBuffer src(ToCl(source));
    // The destination is prefilled at its own pitch, so its padding and any pixel the kernel skips
    // both read back as the sentinel.
    const std::vector<cl_float4> fill(static_cast<size_t>(dst_pitch) * source.height,
                                      cl_float4{{kSentinel, kSentinel, kSentinel, kSentinel}});
    ClTestBuffer dst(fill);
    cl_kernel kernel = program_.Kernel("edit_geometry_lens_warp_rgba32f");
    SetKernelArgs(kernel, src, static_cast<cl_int>(source.pitch), dst, static_cast<cl_int>(dst_pitch), params);
    // The destination shares the source's width and height; only the pitch can differ.
    RunKernel2DExact(kernel, static_cast<size_t>(source.width), static_cast<size_t>(source.height));
    return FromCl(dst.Read<cl_float4>(), source.width, source.height, dst_pitch);
  }

  // Padding exists only where the pitch exceeds the width. The ASSERT stops this helper at the
  // first changed value.
  static void ExpectPaddingUntouched(const RgbaImage& img) {
    for (int y = 0; y < img.height; ++y) {
      for (int x = img.width; x < img.pitch; ++x) {
        for (int c = 0; c < 4; ++c) ASSERT_EQ(img.at(x, y)[c], kSentinel) << "padding at " << x << "," << y;
      }
    }
  }

  static void ExpectNear(const RgbaImage& actual, const RgbaImage& expected, float tolerance) {
    int failures = 0;
    for (int y = 0; y < expected.height; ++y) {
      for (int x = 0; x < expected.width; ++x) {
        for (int c = 0; c < 4; ++c) {
          // The comparison is negated so that a NaN on either side also counts as a failure. Every
          // failure is counted, but only the first five are printed.
          if (!(std::fabs(actual.at(x, y)[c] - expected.at(x, y)[c]) <= tolerance) && ++failures <= 5) {
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << actual.at(x, y)[c] << " vs "
                          << expected.at(x, y)[c];
          }
        }
      }
    }
    EXPECT_EQ(failures, 0);
  }

  // Built once for each fixture instance, which means once for each test.
  ClTestProgram program_{LensCalibProgramSources(), "-cl-std=CL1.2"};
};

TEST_F(LensCalibKernelsTest, DefinesTheTwoKernels) {
  EXPECT_EQ(program_.KernelNames(),
            (std::vector<std::string>{"edit_geometry_lens_vignetting_rgba32f", "edit_geometry_lens_warp_rgba32f"}));
}

// k1, k2 and k3 go into vignetting_terms 0, 1 and 2, at 20 pixels per unit.
struct VignettingCase {
  const char* name;
  int width, height, pitch;
  float k1, k2, k3;
};

class LensVignettingTest : public LensCalibKernelsTest, public ::testing::WithParamInterface<VignettingCase> {};

TEST_P(LensVignettingTest, MatchesReferenceAndKeepsAlphaAndPadding) {
  const VignettingCase c = GetParam();
  const RgbaImage image = MakeImage(c.width, c.height, c.pitch, 3);
  LensCalibGpuParams p = BaseRecord(c.width, c.height, 20.0f);
  p.vignetting_terms[0] = c.k1;
  p.vignetting_terms[1] = c.k2;
  p.vignetting_terms[2] = c.k3;
  // The reference rewrites a copy in place, so image stays the input for the alpha check below.
  RgbaImage expected = image;
  ReferenceVignetting(expected, p);
  const RgbaImage actual = RunVignetting(image, p);
  ExpectPaddingUntouched(actual);
  ExpectNear(actual, expected, 2e-5f);
  // Alpha must come back bit-exact, not merely within tolerance.
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) ASSERT_EQ(actual.at(x, y)[3], image.at(x, y)[3]);
  }
}

// The cases cover all-zero terms, a 1-pixel-wide image with a pitch of 3, a positive term that
// brightens, and a very wide image. The case name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Cases, LensVignettingTest,
                         ::testing::Values(VignettingCase{"zero_terms", 9, 7, 9, 0.0f, 0.0f, 0.0f},
                                           VignettingCase{"typical", 37, 23, 41, -0.4f, 0.1f, -0.02f},
                                           VignettingCase{"brightening", 1, 13, 3, 0.3f, 0.0f, 0.0f},
                                           VignettingCase{"wide", 65, 3, 65, -0.9f, 0.5f, -0.1f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LensCalibKernelsTest, VignettingPolynomialNearZeroLeavesThePixel) {
  // n = (x - 2) / 2 at y = 0 with k1 = -1: v = 1 - r^2 is 0 at x = 0 and x = 4.
  RgbaImage image = MakeImage(5, 1, 5, 5);
  LensCalibGpuParams p = BaseRecord(5, 1, 2.0f);
  p.vignetting_terms[0] = -1.0f;
  const RgbaImage actual = RunVignetting(image, p);
  for (int x : {0, 4}) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(actual.at(x, 0)[c], image.at(x, 0)[c]) << x;
  }
  // At x = 1, n = -0.5, so r^2 = 0.25 and v = 0.75. The expected value is therefore the input
  // divided by 0.75. At x = 0 and x = 4 the division is skipped and all four channels stay exact.
  EXPECT_NEAR(actual.at(1, 0)[0], image.at(1, 0)[0] / 0.75f, 1e-5f);
}

// Term vectors are copied from index 0 into the record's arrays. A model of 0 leaves that
// correction off, and crop holds four fractions.
struct WarpCase {
  const char* name;
  int width, height, src_pitch, dst_pitch;
  float pixels_per_unit;
  float scale;
  int distortion_model;
  std::vector<float> distortion;
  int tca_model;
  std::vector<float> tca;
  int lens_projection, target_projection;
  bool circle_crop;
  std::vector<float> crop;
};

class LensWarpTest : public LensCalibKernelsTest, public ::testing::WithParamInterface<WarpCase> {};

TEST_P(LensWarpTest, MatchesReference) {
  const WarpCase c = GetParam();
  const RgbaImage source = MakeImage(c.width, c.height, c.src_pitch, 11);
  // An optical centre between pixels: the ringing clamp's neighbourhood depends on floor(position), so
  // positions that land exactly on a pixel column (the axis through the centre) would make the
  // comparison hinge on the last bit of the arithmetic.
  LensCalibGpuParams p = BaseRecord(c.width, c.height, c.pixels_per_unit, 0.37f, -0.21f);
  p.scale = c.scale;
  p.distortion_model = c.distortion_model;
  // Each apply flag is derived from its case field. Projection is applied only when the lens and
  // target projections differ.
  p.apply_distortion = c.distortion_model != 0;
  for (size_t i = 0; i < c.distortion.size(); ++i) p.distortion_terms[i] = c.distortion[i];
  p.tca_model = c.tca_model;
  p.apply_tca = c.tca_model != 0;
  for (size_t i = 0; i < c.tca.size(); ++i) p.tca_terms[i] = c.tca[i];
  p.lens_projection = c.lens_projection;
  p.target_projection = c.target_projection;
  p.apply_projection = c.lens_projection != c.target_projection;
  p.apply_circle_crop = c.circle_crop;
  p.crop_mode = c.circle_crop ? 2 : 0;
  for (size_t i = 0; i < c.crop.size(); ++i) p.crop[i] = c.crop[i];
  // ReferenceWarp builds the expected image from the same source and record.
  const RgbaImage expected = ReferenceWarp(source, p);
  const RgbaImage actual = RunWarp(source, c.dst_pitch, p);
  ExpectPaddingUntouched(actual);
  // The tolerance is 2e-3, looser than the 2e-5 used for vignetting.
  ExpectNear(actual, expected, 2e-3f);
}

using P = LensCalibProjectionType;
// Turns a projection enum into the int fields WarpCase stores.
constexpr int I(P p) { return static_cast<int>(p); }

// Several cases give the destination a different pitch from the source, for example 23 against 25.
// unknown_distortion_model uses model 7 with apply_distortion set, and must still match the
// reference. everything combines scale, distortion, TCA, a projection change and a circle crop.
INSTANTIATE_TEST_SUITE_P(
    Cases, LensWarpTest,
    ::testing::Values(
        WarpCase{"circle_crop_only", 23, 17, 23, 25, 20.0f, 1.0f, 0, {}, 0, {}, 0, 0, true, {0.0f, 1.0f, 0.0f, 1.0f}},
        WarpCase{
            "portrait_circle_crop", 13, 21, 13, 13, 20.0f, 1.0f, 0, {}, 0, {}, 0, 0, true, {0.1f, 0.9f, 0.0f, 1.0f}},
        WarpCase{"scale_up", 31, 19, 33, 31, 20.0f, 1.3f, 0, {}, 0, {}, 0, 0, false, {}},
        WarpCase{"scale_down_shows_border", 31, 19, 31, 31, 20.0f, 0.7f, 0, {}, 0, {}, 0, 0, false, {}},
        WarpCase{"poly3", 37, 29, 37, 39, 25.0f, 1.0f, 1, {-0.08f}, 0, {}, 0, 0, false, {}},
        WarpCase{"poly5", 37, 29, 37, 37, 25.0f, 1.0f, 2, {0.05f, -0.02f}, 0, {}, 0, 0, false, {}},
        WarpCase{"ptlens", 41, 27, 43, 41, 25.0f, 1.0f, 3, {0.01f, -0.03f, 0.02f}, 0, {}, 0, 0, false, {}},
        WarpCase{"unknown_distortion_model", 15, 11, 15, 15, 10.0f, 1.0f, 7, {0.5f}, 0, {}, 0, 0, false, {}},
        WarpCase{"tca_linear", 33, 21, 33, 33, 20.0f, 1.0f, 0, {}, 1, {1.01f, 0.99f}, 0, 0, false, {}},
        WarpCase{"tca_poly3_with_distortion",
                 33,
                 21,
                 35,
                 33,
                 20.0f,
                 1.0f,
                 1,
                 {0.04f},
                 2,
                 {1.002f, 0.998f, 0.003f, -0.002f, 0.001f, -0.001f},
                 0,
                 0,
                 false,
                 {}},
        WarpCase{"fisheye_to_rectilinear",
                 29,
                 23,
                 29,
                 29,
                 15.0f,
                 1.0f,
                 0,
                 {},
                 0,
                 {},
                 I(P::Fisheye),
                 I(P::Rectilinear),
                 false,
                 {}},
        WarpCase{"rectilinear_to_fisheye",
                 29,
                 23,
                 29,
                 29,
                 15.0f,
                 1.0f,
                 0,
                 {},
                 0,
                 {},
                 I(P::Rectilinear),
                 I(P::Fisheye),
                 false,
                 {}},
        WarpCase{"equisolid_to_panoramic",
                 29,
                 23,
                 29,
                 29,
                 12.0f,
                 1.0f,
                 0,
                 {},
                 0,
                 {},
                 I(P::FisheyeEquisolid),
                 I(P::Panoramic),
                 false,
                 {}},
        WarpCase{"rectilinear_to_equirect",
                 29,
                 23,
                 29,
                 29,
                 12.0f,
                 1.0f,
                 0,
                 {},
                 0,
                 {},
                 I(P::Rectilinear),
                 I(P::Equirectangular),
                 false,
                 {}},
        WarpCase{"thoby_to_stereographic",
                 29,
                 23,
                 29,
                 29,
                 10.0f,
                 1.0f,
                 0,
                 {},
                 0,
                 {},
                 I(P::FisheyeThoby),
                 I(P::FisheyeStereographic),
                 false,
                 {}},
        WarpCase{"stereographic_to_orthographic",
                 29,
                 23,
                 29,
                 29,
                 10.0f,
                 1.0f,
                 0,
                 {},
                 0,
                 {},
                 I(P::FisheyeStereographic),
                 I(P::FisheyeOrthographic),
                 false,
                 {}},
        WarpCase{"orthographic_to_thoby",
                 29,
                 23,
                 29,
                 29,
                 10.0f,
                 1.0f,
                 0,
                 {},
                 0,
                 {},
                 I(P::FisheyeOrthographic),
                 I(P::FisheyeThoby),
                 false,
                 {}},
        WarpCase{"panoramic_to_equisolid",
                 29,
                 23,
                 29,
                 29,
                 8.0f,
                 1.0f,
                 0,
                 {},
                 0,
                 {},
                 I(P::Panoramic),
                 I(P::FisheyeEquisolid),
                 false,
                 {}},
        WarpCase{"everything",
                 45,
                 31,
                 47,
                 49,
                 20.0f,
                 1.1f,
                 3,
                 {0.01f, -0.02f, 0.0f},
                 2,
                 {1.001f, 0.999f, 0.002f, -0.001f, 0.0f, 0.0f},
                 I(P::FisheyeEquisolid),
                 I(P::Rectilinear),
                 true,
                 {0.05f, 0.95f, 0.1f, 0.9f}}),
    [](const auto& info) { return std::string(info.param.name); });

// With only the circle-crop flag set, the warp still runs, and each output pixel must equal its
// source within 1e-5.
TEST_F(LensCalibKernelsTest, IdentityWarpReproducesTheImage) {
  const RgbaImage source = MakeImage(19, 14, 19, 21);
  LensCalibGpuParams p = BaseRecord(19, 14, 10.0f);
  p.apply_circle_crop = 1;  // crop fractions all 0: no circle, but the warp runs
  const RgbaImage actual = RunWarp(source, 19, p);
  ExpectNear(actual, source, 1e-5f);
}

// The centre is at x = 10 at 1 pixel per unit. Output x = 0 is 10 pixels from the centre, and 10 *
// 1.05 = 10.5 lands half a pixel outside. All four channels there, alpha included, must read 0.5,
// while the centre column maps onto itself and keeps 1.
TEST_F(LensCalibKernelsTest, HalfPixelOutsideHalvesThePixel) {
  // Constant image; scale 1/1.05 about a centre at x = 10 maps output x = 0 to source x = -0.5.
  RgbaImage source{21, 3, 21, std::vector<Rgba>(63, Rgba{1.0f, 1.0f, 1.0f, 1.0f})};
  LensCalibGpuParams p = BaseRecord(21, 3, 1.0f);
  p.scale = 1.0f / 1.05f;
  p.apply_circle_crop = 1;
  const RgbaImage actual = RunWarp(source, 21, p);
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(actual.at(0, 1)[c], 0.5f, 1e-4f);
  EXPECT_NEAR(actual.at(10, 1)[0], 1.0f, 1e-6f);
}

struct NoSourceCase {
  const char* name;
  P lens;
  P target;
  float distance;  // focal lengths from the centre along x
};

class LensNoSourceTest : public LensCalibKernelsTest, public ::testing::WithParamInterface<NoSourceCase> {};

TEST_P(LensNoSourceTest, PixelBecomesZero) {
  const NoSourceCase c = GetParam();
  RgbaImage source{41, 5, 41, std::vector<Rgba>(205, Rgba{0.5f, 0.6f, 0.7f, 1.0f})};
  // 10 pixels per focal length: output x = 20 + 10 * distance.
  LensCalibGpuParams p = BaseRecord(41, 5, 10.0f);
  p.lens_projection = static_cast<int>(c.lens);
  p.target_projection = static_cast<int>(c.target);
  // Set directly, since lens and target differ in every case.
  p.apply_projection = 1;
  const RgbaImage actual = RunWarp(source, 41, p);
  // Examples: distance 1.5 gives x = 35, 1.2 gives 32, and 2.0 gives 40, the last column of the
  // 41-pixel frame.
  const int x = 20 + static_cast<int>(std::lround(10.0f * c.distance));
  // Exactly zero in every channel, alpha included.
  for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(actual.at(x, 2)[ch], 0.0f) << "channel " << ch;
  EXPECT_NEAR(actual.at(20, 2)[1], 0.6f, 1e-5f);  // the centre keeps its source
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LensNoSourceTest,
    ::testing::Values(NoSourceCase{"thoby_beyond_its_radius", P::Rectilinear, P::FisheyeThoby, 1.5f},
                      NoSourceCase{"orthographic_rim_to_rectilinear", P::Rectilinear, P::FisheyeOrthographic, 1.2f},
                      NoSourceCase{"equisolid_outside_domain", P::Rectilinear, P::FisheyeEquisolid, 2.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LensCalibKernelsTest, StereographicLensAntipodeIsZero) {
  // Equirectangular target at longitude pi lies at the stereographic lens's antipode.
  RgbaImage source{81, 3, 81, std::vector<Rgba>(243, Rgba{0.5f, 0.6f, 0.7f, 1.0f})};
  // 40/pi pixels per unit makes 40 pixels span pi. With center_x at 0, pixel 40 sits at n = pi.
  // center_y equal to one pixel in normalised units puts row 1 on the axis.
  LensCalibGpuParams p = BaseRecord(81, 3, 40.0f / 3.14159265f);
  p.lens_projection = static_cast<int>(P::FisheyeStereographic);
  p.target_projection = static_cast<int>(P::Equirectangular);
  p.apply_projection = 1;
  p.center_x = 0.0f;  // pixel x = 40 is longitude pi
  p.center_y = p.norm_scale;
  const RgbaImage actual = RunWarp(source, 81, p);
  for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(actual.at(40, 1)[ch], 0.0f);
}

}  // namespace
}  // namespace varnix::test
