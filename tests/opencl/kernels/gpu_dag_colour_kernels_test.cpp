/*
 * Checks the colour-stage OpenCL kernels of the DAG programs against host reference maths from the
 * shared test support. Most tests build an input image, compute the expected pixels in double
 * precision on the host, run the named kernel, and compare within a stated tolerance. The kernels
 * covered are orientation and crop, camera-to-working conversion with forward-matrix interpolation
 * and gamut compression, display decoding to AP1, the display rendering transform, primary grading
 * with neighbourhood clarity, and luminance and colour range masks. The argument order passed to
 * SetKernelArgs and RunRgbaKernel must match each kernel's parameter list, and these tests pin
 * that order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "opencl/kernels/gpu_dag_test_support.h"

namespace varnix::test {
namespace {

// --- geometry and camera ----------------------------------------------------------------------------------------

// Forward placement: where the stored crop's first pixel lands and where its rows and columns run.
struct Placement {
  int corner;  // 0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left
  // Output x and y steps for one step along a stored row (row_dx, row_dy, driven by sx) and along
  // a stored column (col_dx, col_dy, driven by sy).
  int row_dx, row_dy, col_dx, col_dy;
};

// Gives a placement for each EXIF orientation 2 to 8; any other value, including 0, 1 and 9, gets
// the identity placement. Example: orientation 6 starts at the top-right corner, a stored row runs
// downward (0, 1) and successive rows step left (-1, 0), so the crop's first row becomes the
// rightmost output column.
Placement OrientationPlacement(int orientation) {
  switch (orientation) {
    case 2: return {1, -1, 0, 0, 1};
    case 3: return {2, -1, 0, 0, -1};
    case 4: return {3, 1, 0, 0, -1};
    case 5: return {0, 0, 1, 1, 0};
    case 6: return {1, 0, 1, -1, 0};
    case 7: return {2, 0, -1, -1, 0};
    case 8: return {3, 0, -1, 1, 0};
    default: return {0, 1, 0, 0, 1};
  }
}

TEST(GeometryOrientTest, EveryOrientationPlacesTheCropLikeExif) {
  const RgbaImage in = RandomRgba(7, 5, 9, 0.0f, 1.0f, 41);
  const int crop_x = 2, crop_y = -1, crop_w = 6, crop_h = 4;  // runs off the right and top edges
  // Covers 0 and 9 so that out-of-range orientations are checked to behave as the identity.
  for (int orientation = 0; orientation <= 9; ++orientation) {
    SCOPED_TRACE(orientation);
    // Orientations 5 to 8 swap width and height, so the 6x4 crop becomes a 4x6 output.
    const bool transposed = orientation >= 5 && orientation <= 8;
    const int w = transposed ? crop_h : crop_w, h = transposed ? crop_w : crop_h;
    // A stride of w + 1 makes the output stride differ from the output width, which tests the
    // kernel's use of the stride argument.
    RgbaImage expected{w, h, w + 1, std::vector<cl_float4>((w + 1) * h)};
    const Placement p = OrientationPlacement(orientation);
    // The origin follows from the corner: top-right and bottom-right start at x = w - 1, and the
    // two bottom corners start at y = h - 1.
    const int ox = (p.corner == 1 || p.corner == 2) ? w - 1 : 0;
    const int oy = (p.corner >= 2) ? h - 1 : 0;
    for (int sy = 0; sy < crop_h; ++sy)
      for (int sx = 0; sx < crop_w; ++sx) {
        // With crop_y = -1, stored row 0 lies above the image, and crop_x + 5 = 7 equals the input
        // width, so the last stored column lies past the right edge.
        const int ix = crop_x + sx, iy = crop_y + sy;
        const bool inside = ix >= 0 && iy >= 0 && ix < in.width && iy < in.height;
        // Samples that fall outside the input are expected as transparent black, not as clamped
        // edge pixels.
        expected.at(ox + sx * p.row_dx + sy * p.col_dx, oy + sx * p.row_dy + sy * p.col_dy) =
            inside ? in.at(ix, iy) : cl_float4{{0, 0, 0, 0}};
      }
    ClTestBuffer input(in.pixels);
    ClTestBuffer output(expected.pixels.size() * sizeof(cl_float4));
    cl_kernel k = DagProgram("opencl_dag_geometry_camera").Kernel("dag_geometry_orient");
    SetKernelArgs(k, input, in.width, in.height, in.stride, output, w, h, expected.stride, crop_x, crop_y, orientation);
    RunKernel2D(k, w, h);
    // A zero tolerance is used because orientation only moves pixels and does no arithmetic on
    // them.
    ExpectRgbaNear(output.Read<cl_float4>(), expected, 0.0f);
  }
}

// Packs both matrices row-major, a before b, into 18 floats, which is the order the camera kernel
// reads its two forward matrices.
std::vector<float> Flatten(const Mat3& a, const Mat3& b) {
  std::vector<float> out;
  for (const Mat3* m : {&a, &b})
    for (const Vec3& row : *m)
      for (double v : row) out.push_back(static_cast<float>(v));
  return out;
}

TEST(CameraToWorkingTest, InterpolatesForwardMatricesByInverseTemperature) {
  const RgbaImage in = RandomRgba(11, 6, 12, 0.0f, 1.0f, 43);
  const cl_float4 neutral{{0.5f, 1.0f, 0.8f, 1.0f}};
  const Mat3 fm1{{{0.7, 0.2, 0.06}, {0.3, 0.65, 0.05}, {0.0, 0.1, 0.72}}};
  const Mat3 fm2{{{0.6, 0.3, 0.06}, {0.25, 0.7, 0.05}, {0.02, 0.05, 0.75}}};
  ClTestBuffer matrices(Flatten(fm1, fm2));
  const float cct = 4000.0f, cct1 = 2856.0f, cct2 = 6504.0f;
  // This is the weight of the first matrix, linear in inverse temperature. For 4000 K it is
  // (0.00025 - 0.0001538) / (0.0003501 - 0.0001538) ≈ 0.49; it equals 1 at cct1 and 0 at cct2.
  const double w1 = (1.0 / cct - 1.0 / cct2) / (1.0 / cct1 - 1.0 / cct2);
  // The forward matrices produce D50 XYZ, so the reference adapts D50 to the ACES white with
  // Bradford and then converts XYZ to AP1.
  const Mat3 to_ap1 = Multiply(Inverse(RgbToXyz(kAp1)), Bradford(kD50, kAcesWhite));
  RgbaImage expected = in;
  for (cl_float4& p : expected.pixels) {
    // White balance divides each camera channel by the neutral, so a pixel equal to the neutral
    // becomes (1, 1, 1).
    const Vec3 balanced{p.s[0] / neutral.s[0], p.s[1] / neutral.s[1], p.s[2] / neutral.s[2]};
    const Vec3 a = Apply(fm1, balanced), b = Apply(fm2, balanced);
    p = Rgba(Apply(to_ap1, {w1 * a[0] + (1 - w1) * b[0], w1 * a[1] + (1 - w1) * b[1], w1 * a[2] + (1 - w1) * b[2]}),
             p.s[3]);
  }
  // The final 0 turns gamut compression off; the next test shows that 1 turns it on.
  ExpectRgbaNear(
      RunRgbaKernel("opencl_dag_geometry_camera", "dag_camera_to_working", in, neutral, matrices, cct, cct1, cct2, 0),
      expected, 1e-5f);
}

// A profile that maps camera RGB straight to AP1 leaves colours alone, until gamut compression moves an
// out-of-gamut colour: a channel at the cyan limit distance lands on the gamut boundary (0).
TEST(CameraToWorkingTest, NeutralStaysNeutralAndGamutCompressionReachesTheBoundary) {
  // Both forward matrices are the exact AP1 to D50 conversion, so the kernel's D50 to AP1 step
  // undoes them and the temperature weighting has no effect.
  const Mat3 ap1_to_d50 = Multiply(Bradford(kAcesWhite, kD50), RgbToXyz(kAp1));
  ClTestBuffer matrices(Flatten(ap1_to_d50, ap1_to_d50));
  // The third pixel's red value is -0.147, which lies outside AP1 by the distance the test comment
  // describes.
  RgbaImage in{3, 1, 3, {{{0.5f, 0.5f, 0.5f, 1}}, {{0.4f, 0.3f, 0.2f, 1}}, {{1.0f - 1.147f, 1.0f, 1.0f, 1}}}};
  // A neutral of all ones makes the white-balance division a no-op.
  const cl_float4 ones{{1, 1, 1, 1}};
  ExpectRgbaNear(RunRgbaKernel("opencl_dag_geometry_camera", "dag_camera_to_working", in, ones, matrices, 5000.0f,
                               2856.0f, 6504.0f, 0),
                 in, 1e-5f);
  RgbaImage compressed = in;
  // Only the out-of-gamut red channel is expected to move; the in-gamut pixels must still pass
  // through unchanged.
  compressed.pixels[2].s[0] = 0.0f;
  ExpectRgbaNear(RunRgbaKernel("opencl_dag_geometry_camera", "dag_camera_to_working", in, ones, matrices, 5000.0f,
                               2856.0f, 6504.0f, 1),
                 compressed, 1e-4f);
}

// --- display to AP1 ---------------------------------------------------------------------------------------------

struct DisplayCase {
  // The transfer code sent to the kernel: 0 linear, 1 sRGB, 2 gamma 2.2, 3 PQ, 4 ACEScct.
  int transfer;
  // The primaries code sent to the kernel: 0 Rec.709, 1 P3-D65, 2 Rec.2020.
  int primaries;
  const Primaries* reference;
  // Host decoding function that mirrors the transfer code.
  double (*decode)(double);
};

double Identity(double v) { return v; }
// Keeps the sign so that negative encoded values decode to negative linear values instead of NaN.
double Gamma22Decode(double v) { return std::copysign(std::pow(std::abs(v), 2.2), v); }

TEST(DisplayToAp1Test, DecodesThenConvertsPrimaries) {
  const DisplayCase cases[] = {{0, 0, &kRec709, Identity},
                               {1, 0, &kRec709, SrgbDecode},
                               {2, 1, &kP3D65, Gamma22Decode},
                               {3, 2, &kRec2020, PqDecode},
                               {4, 0, &kRec709, AcesCctDecode}};
  const RgbaImage straight = RandomRgba(9, 5, 10, 0.0f, 1.0f, 47);
  for (const DisplayCase& c : cases) {
    for (int premultiplied : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "transfer " << c.transfer << " premultiplied " << premultiplied);
      RgbaImage in = straight;
      for (cl_float4& p : in.pixels)
        for (int ch = 0; ch < 3 && premultiplied; ++ch) p.s[ch] *= p.s[3];
      const Mat3 m = RgbToRgb(*c.reference, kAp1);
      RgbaImage expected = in;
      for (cl_float4& p : expected.pixels) {
        const double a = p.s[3];
        // Premultiplied colour is divided by alpha before decoding and multiplied by it
        // afterwards, because the transfer curve applies to straight colour; for straight input k
        // is 1.
        const double k = premultiplied ? a : 1.0;
        const Vec3 linear{c.decode(p.s[0] / k) * k, c.decode(p.s[1] / k) * k, c.decode(p.s[2] / k) * k};
        p = Rgba(Apply(m, linear), p.s[3]);
      }
      ExpectRgbaNear(
          RunRgbaKernel("opencl_dag_display_to_ap1", "dag_display_to_ap1", in, c.transfer, c.primaries, premultiplied),
          expected, 2e-4f);
    }
  }
}

// At alpha 0 the host un-premultiply would divide by zero, so this case is checked on its own and
// the output must be exact black.
TEST(DisplayToAp1Test, TransparentPremultipliedPixelStaysBlack) {
  const RgbaImage in{1, 1, 1, {{{0.5f, 0.5f, 0.5f, 0.0f}}}};
  const RgbaImage black{1, 1, 1, {{{0, 0, 0, 0}}}};
  ExpectRgbaNear(RunRgbaKernel("opencl_dag_display_to_ap1", "dag_display_to_ap1", in, 1, 0, 1), black, 0.0f);
}

// --- display rendering transform --------------------------------------------------------------------------------

struct DrtSettings {
  // Field order in Params is the layout of the kernel's float parameter buffer, and the integer
  // settings are sent as floats.
  float exposure = 0.5f, contrast = 1.3f, grey_in = 0.18f, grey_out = 0.12f, peak_nits = 1000.0f;
  int compress = 0, primaries = 0, transfer = 1;

  std::vector<float> Params() const {
    return {exposure,
            contrast,
            grey_in,
            grey_out,
            peak_nits,
            static_cast<float>(compress),
            static_cast<float>(primaries),
            static_cast<float>(transfer)};
  }
};

// The host counterpart of the DRT output encoding. For PQ, a display-relative value is scaled to
// absolute luminance over the 10000-nit PQ range; with a 1000-nit peak, 1.0 becomes a PQ input of
// 0.1.
double Encode(double v, int transfer, double peak_nits) {
  switch (transfer) {
    case 1: return SrgbEncode(v);
    case 2: return std::copysign(std::pow(std::abs(v), 1 / 2.2), v);
    case 3: return PqEncode(v * peak_nits / 10000.0);
    case 4: return AcesCctEncode(v);
    default: return v;
  }
}

TEST(DrtTest, TonesConvertsAndEncodes) {
  const Primaries* displays[] = {&kRec709, &kP3D65, &kRec2020};
  // The input range from -0.05 to 4 exercises the clamp of negative values and the roll-off of
  // values above 1.
  const RgbaImage in = RandomRgba(10, 7, 10, -0.05f, 4.0f, 53);
  for (int primaries = 0; primaries < 3; ++primaries) {
    for (int transfer : {0, 1, 2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << "primaries " << primaries << " transfer " << transfer);
      DrtSettings s;
      s.primaries = primaries;
      s.transfer = transfer;
      ClTestBuffer params(s.Params());
      const Mat3 to_display = RgbToRgb(kAp1, *displays[primaries]);
      // sn is solved so that grey_in maps to grey_out: with xn = grey_in^contrast, xn / (xn + sn)
      // = grey_out gives sn = xn (1 / grey_out - 1).
      const double sn = std::pow(s.grey_in, s.contrast) * (1 / s.grey_out - 1);
      RgbaImage expected = in;
      for (cl_float4& p : expected.pixels) {
        Vec3 toned{};
        for (int c = 0; c < 3; ++c) {
          // Exposure is in stops, and negative scene values are clamped to 0 before the power.
          const double xn = std::pow(std::max(0.0, p.s[c] * std::exp2(double{s.exposure})), s.contrast);
          toned[c] = xn / (xn + sn);
        }
        Vec3 display = Apply(to_display, toned);
        // Values are clamped to [0, 1] after the primaries conversion and before encoding, so
        // out-of-gamut channels clip instead of reaching the transfer curve.
        for (double& v : display) v = Encode(std::clamp(v, 0.0, 1.0), transfer, s.peak_nits);
        p = Rgba(display, p.s[3]);
      }
      ExpectRgbaNear(RunRgbaKernel("opencl_dag_drt", "dag_drt", in, params), expected, 2e-4f);
    }
  }
}

// Exposure 0 and linear output isolate the tone curve. A neutral grey keeps equal channels through
// the white-preserving conversion, so with compression on it must still land exactly on grey_out
// while alpha passes through.
TEST(DrtTest, GreyInRendersAsGreyOut) {
  DrtSettings s;
  s.exposure = 0.0f;
  s.transfer = 0;
  s.compress = 1;
  ClTestBuffer params(s.Params());
  const RgbaImage in{1, 1, 1, {{{0.18f, 0.18f, 0.18f, 0.25f}}}};
  const RgbaImage expected{1, 1, 1, {{{0.12f, 0.12f, 0.12f, 0.25f}}}};
  ExpectRgbaNear(RunRgbaKernel("opencl_dag_drt", "dag_drt", in, params), expected, 1e-5f);
}

// --- primary grade ----------------------------------------------------------------------------------------------

TEST(PrimaryGradeTest, LiftGammaGainThenOklabSaturation) {
  const RgbaImage in = RandomRgba(13, 6, 13, 0.01f, 1.2f, 59);
  // Green's gamma of 0 checks the fallback to a gamma of 1.
  const cl_float4 lift{{0.05f, -0.02f, 0.0f, 0}}, gamma{{1.2f, 0.0f, 0.8f, 0}}, gain{{1.1f, 0.9f, 1.0f, 0}};
  // Saturation 0 must remove chroma, 1 must leave it alone, and 1.4 must boost it.
  for (float saturation : {1.0f, 0.0f, 1.4f}) {
    SCOPED_TRACE(saturation);
    RgbaImage expected = in;
    for (cl_float4& p : expected.pixels) {
      Vec3 v{};
      for (int c = 0; c < 3; ++c) {
        const double g = gamma.s[c] > 0 ? gamma.s[c] : 1.0;
        // Lift raises values toward 1 in proportion to 1 - x, and gain then scales the result.
        // Example: 0.5 with lift 0.05 and gain 1.1 gives 1.1 × 0.525 = 0.5775 before gamma.
        const double x = gain.s[c] * (p.s[c] + lift.s[c] * (1 - p.s[c]));
        // Applying 1 / gamma with the sign kept lets a negative value from a negative lift stay
        // finite.
        v[c] = std::copysign(std::pow(std::abs(x), 1 / g), x);
      }
      Vec3 lab = OklabFromAp1(v);
      // Saturation scales only the Oklab a and b axes, so lightness is kept.
      lab[1] *= saturation;
      lab[2] *= saturation;
      p = Rgba(Ap1FromOklab(lab), p.s[3]);
    }
    ExpectRgbaNear(RunRgbaKernel("opencl_dag_primary_grade", "dag_primary_grade", in, lift, gamma, gain, saturation),
                   expected, 2e-4f);
  }
}

TEST(PrimaryGradeTest, NeighbourClarityPushesLightnessFromTheLocalMean) {
  const RgbaImage in = RandomRgba(9, 8, 10, 0.02f, 1.0f, 61);
  const int radius = 2;
  const float amount = 0.6f;
  RgbaImage expected = in;
  // Clarity uses a box mean of Oklab lightness over a (2r+1)² window clipped to the image. count
  // includes only in-image samples, so a corner pixel with r = 2 averages 3×3 = 9 values.
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) {
      double sum = 0;
      int count = 0;
      for (int sy = std::max(0, y - radius); sy <= std::min(in.height - 1, y + radius); ++sy)
        for (int sx = std::max(0, x - radius); sx <= std::min(in.width - 1, x + radius); ++sx, ++count)
          sum += OklabFromAp1(Rgb(in.at(sx, sy)))[0];
      Vec3 lab = OklabFromAp1(Rgb(in.at(x, y)));
      // Lightness moves away from the local mean by amount times its difference from the mean; a
      // pixel equal to its mean is unchanged.
      lab[0] += amount * (lab[0] - sum / count);
      expected.at(x, y) = Rgba(Ap1FromOklab(lab), in.at(x, y).s[3]);
    }
  ExpectRgbaNear(RunRgbaKernel("opencl_dag_primary_grade", "dag_primary_grade_neighbor", in, radius, amount), expected,
                 2e-4f);
}

// A negative radius must leave the image as it was; the 1e-4 tolerance absorbs the round trip
// through Oklab.
TEST(PrimaryGradeTest, NegativeNeighbourRadiusKeepsLightness) {
  const RgbaImage in = RandomRgba(5, 4, 5, 0.05f, 1.0f, 63);
  ExpectRgbaNear(RunRgbaKernel("opencl_dag_primary_grade", "dag_primary_grade_neighbor", in, -2, 0.8f), in, 1e-4f);
}

// --- range masks ------------------------------------------------------------------------------------------------

double SoftBelow(double value, double edge, double feather) {
  // SoftBelow is 1 at or below edge, 0 beyond edge + feather, and a smoothstep in between (0.5 at
  // half the feather). A feather of 0 or less gives a hard step.
  if (feather <= 0) return value <= edge ? 1.0 : 0.0;
  const double t = std::clamp((value - edge) / feather, 0.0, 1.0);
  return 1.0 - t * t * (3 - 2 * t);
}

// The mask is filled with -1 beforehand, so any pixel the kernel fails to write shows up as a
// mismatch.
std::vector<float> RunMaskKernel(const char* kernel, const RgbaImage& in, auto... extra) {
  ClTestBuffer input(in.pixels);
  ClTestBuffer mask(std::vector<float>(in.width * in.height, -1.0f));
  cl_kernel k = DagProgram("opencl_dag_mask").Kernel(kernel);
  SetKernelArgs(k, input, mask, in.width, in.height, in.stride, extra...);
  RunKernel2D(k, in.width, in.height);
  return mask.Read<float>();
}

TEST(MaskTest, LuminanceRangeWithSoftAndHardEdges) {
  const RgbaImage in = RandomRgba(15, 9, 16, 0.0f, 1.0f, 67);
  for (float feather : {0.1f, 0.0f}) {
    SCOPED_TRACE(feather);
    const float lo = 0.45f, hi = 0.75f;
    const std::vector<float> mask = RunMaskKernel("dag_mask_luminance_range", in, lo, hi, feather);
    for (int y = 0; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x) {
        const double l = OklabFromAp1(Rgb(in.at(x, y)))[0];
        // With hard edges, a lightness within 1e-4 of a bound may round to the other side on the
        // device, so those pixels are skipped.
        if (feather == 0.0f && (std::abs(l - lo) < 1e-4 || std::abs(l - hi) < 1e-4)) continue;  // on an edge
        // Mirroring the lower bound as SoftBelow(-l, -lo) turns it into a soft "above lo", and
        // multiplying by the upper test gives the band mask.
        EXPECT_NEAR(mask[y * in.width + x], SoftBelow(-l, -lo, feather) * SoftBelow(l, hi, feather), 1e-3)
            << x << "," << y;
      }
  }
}

TEST(MaskTest, ColourRangeAroundTarget) {
  const RgbaImage in = RandomRgba(11, 10, 11, 0.0f, 1.0f, 71);
  // The target is the Oklab colour of pixel (3, 4), so that pixel has distance 0 and must get a
  // mask of exactly 1.
  const Vec3 target = OklabFromAp1(Rgb(in.at(3, 4)));
  const cl_float4 target4{
      {static_cast<float>(target[0]), static_cast<float>(target[1]), static_cast<float>(target[2]), 0}};
  const float radius = 0.08f, feather = 0.1f, lightness_weight = 0.5f;
  const std::vector<float> mask = RunMaskKernel("dag_mask_color_range", in, target4, radius, feather, lightness_weight);
  EXPECT_FLOAT_EQ(mask[4 * in.width + 3], 1.0f);
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) {
      const Vec3 lab = OklabFromAp1(Rgb(in.at(x, y)));
      // Lightness differences are weighted by lightness_weight before the Euclidean distance, so a
      // weight of 0.5 halves their pull.
      const double d = std::sqrt(std::pow(lightness_weight * (lab[0] - target[0]), 2) +
                                 std::pow(lab[1] - target[1], 2) + std::pow(lab[2] - target[2], 2));
      EXPECT_NEAR(mask[y * in.width + x], SoftBelow(d, radius, feather), 2e-3) << x << "," << y;
    }
}

}  // namespace
}  // namespace varnix::test
