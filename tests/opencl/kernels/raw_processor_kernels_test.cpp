// The raw processor's programs and its linearisation, highlight and reference-space kernels against plain
// references; the demosaic kernels are in raw_demosaic_kernels_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "opencl/kernels/cl_test_fixture.h"
#include "opencl/kernels/rgba_test_image.h"

namespace varnix::test {
namespace {

// One row of the build table: a registered program name and the kernel names it must expose. The
// names are compared as an ordered vector, so the listed order must match the order KernelNames
// returns.
struct ProgramCase {
  const char* program;
  std::vector<std::string> kernels;
};

class RawProcessorProgramsTest : public ::testing::TestWithParam<ProgramCase> {};

// Builds the program and compares its kernel list with the expected one. The test fails if the
// build log contains the word "warning", and the log is printed with the failure.
TEST_P(RawProcessorProgramsTest, BuildsWithItsKernels) {
  ClTestProgram program{RegisteredProgram{GetParam().program}};
  EXPECT_EQ(program.KernelNames(), GetParam().kernels);
  EXPECT_EQ(program.BuildLog().find("warning"), std::string::npos) << program.BuildLog();
}

// The name generator reports each instance under its program name, so the program names in the
// table must stay unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Table, RawProcessorProgramsTest,
    ::testing::Values(ProgramCase{"raw_processor_core", {"raw_to_linear_f32", "raw_to_linear_u16"}},
                      ProgramCase{"raw_processor_debayer_rcd", {"rcd_green", "rcd_rb_at_g", "rcd_rb_at_rb"}},
                      ProgramCase{"raw_processor_xtrans", {"xtrans_green", "xtrans_red_blue"}},
                      ProgramCase{"raw_processor_highlight", {"highlight_clip", "highlight_reconstruct"}},
                      ProgramCase{"raw_processor_cvt_ref_space", {"cvt_ref_space"}}),
    [](const auto& info) { return std::string(info.param.program); });

// --- linearisation ---------------------------------------------------------------------------------------------

struct LinearCase {
  // Strides are counted in elements: in_stride for the raw input rows and out_stride for the float
  // output rows. Each must be at least width for the indexing in Check to stay inside a row.
  int width, height, in_stride, out_stride;
};

class ToLinearTest : public ::testing::TestWithParam<LinearCase> {
 protected:
  // Each test instance builds raw_processor_core again.
  ClTestProgram program_{RegisteredProgram{"raw_processor_core"}};
  // Position 3 has white below black: it must give 0, not infinity or a negative value.
  const cl_float4 black_{{512.0f, 600.0f, 640.0f, 1000.0f}};
  // White levels for the four 2x2 CFA positions, indexed the same way as black_.
  const cl_float4 white_{{16000.0f, 15000.0f, 14000.0f, 900.0f}};

  // Computes the reference value for one sample. The CFA position is i = (y%2)*2 + x%2, so (0,0)
  // gives 0, (1,0) gives 1, (0,1) gives 2 and (1,1) gives 3. For example, at position 0 a raw
  // value of 8256 gives (8256-512)/15488 = 0.5.
  float Expected(float v, int x, int y) const {
    const int i = (y % 2) * 2 + x % 2;
    const float range = white_.s[i] - black_.s[i];
    // The test !(range > 0) catches position 3, where 900-1000 = -100, and also catches a NaN
    // range. A NaN sample also maps to 0 instead of spreading through the division.
    if (!(range > 0.0f) || std::isnan(v)) {
      return 0.0f;
    }
    return std::clamp((v - black_.s[i]) / range, 0.0f, 1.0f);
  }

  // Compares only the first width samples of each row, reading input at in_stride and output at
  // out_stride. Padding is not checked here.
  void Check(const std::vector<float>& actual, const std::vector<float>& input, const LinearCase& c) {
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        EXPECT_NEAR(actual[y * c.out_stride + x], Expected(input[y * c.in_stride + x], x, y), 1e-6f)
            << "(" << x << ", " << y << ")";
      }
    }
  }
};

TEST_P(ToLinearTest, U16ScalesPerCfaPositionAndClamps) {
  const LinearCase c = GetParam();
  // The whole input rows are filled, including padding, with random values. A kernel that read
  // with the wrong stride would therefore produce mismatches.
  std::vector<cl_ushort> raw(c.in_stride * c.height);
  std::mt19937 rng(3);
  for (cl_ushort& v : raw) {
    // Taking rng() % 65536 covers the full 16-bit range, so samples fall below every black level
    // and above every white level.
    v = static_cast<cl_ushort>(rng() % 65536);  // below black and above white included
  }
  ClTestBuffer input(raw);
  const float sentinel = -7.0f;  // row padding must stay untouched
  // The output is prefilled with the sentinel so that any write past width stays visible.
  ClTestBuffer output(std::vector<float>(c.out_stride * c.height, sentinel));
  cl_kernel kernel = program_.Kernel("raw_to_linear_u16");
  // The argument order is input, width, height, in_stride, output, out_stride, black, white. It
  // must match the kernel signature exactly.
  SetKernelArgs(kernel, input, c.width, c.height, c.in_stride, output, c.out_stride, black_, white_);
  // Launches one work item per sample over exactly width x height.
  RunKernel2D(kernel, c.width, c.height);
  const std::vector<float> actual = output.Read<float>();
  // The input is widened to float so the shared Check can apply Expected. Every 16-bit value is
  // exact in float.
  Check(actual, std::vector<float>(raw.begin(), raw.end()), c);
  // Checks that the padding columns from width to out_stride still hold the sentinel, using exact
  // equality.
  for (int y = 0; y < c.height; ++y) {
    for (int x = c.width; x < c.out_stride; ++x) {
      EXPECT_EQ(actual[y * c.out_stride + x], sentinel);
    }
  }
}

TEST_P(ToLinearTest, F32TreatsNanAsBlack) {
  const LinearCase c = GetParam();
  std::vector<float> raw(c.in_stride * c.height);
  std::mt19937 rng(5);
  // Values from 0 to 17000 go past every white level, and values near 0 fall below the black
  // levels, so both clamp ends are exercised.
  std::uniform_real_distribution<float> value(0.0f, 17000.0f);
  for (float& v : raw) {
    v = value(rng);
  }
  // A NaN at sample (0,0), which is CFA position 0, must come out as 0.
  raw[0] = std::numeric_limits<float>::quiet_NaN();
  ClTestBuffer input(raw);
  // This output is not prefilled, because Check reads only the width x height region.
  ClTestBuffer output(c.out_stride * c.height * sizeof(float));
  cl_kernel kernel = program_.Kernel("raw_to_linear_f32");
  SetKernelArgs(kernel, input, c.width, c.height, c.in_stride, output, c.out_stride, black_, white_);
  RunKernel2D(kernel, c.width, c.height);
  Check(output.Read<float>(), raw, c);
}

// The cases are a single sample, a padded input written to a narrower output stride, and an
// unpadded input written to a wider one. The odd sizes leave incomplete 2x2 CFA blocks at the
// right and bottom edges.
INSTANTIATE_TEST_SUITE_P(OddSizes, ToLinearTest,
                         ::testing::Values(LinearCase{1, 1, 1, 1}, LinearCase{13, 9, 16, 15},
                                           LinearCase{31, 17, 31, 40}));

// --- highlights --------------------------------------------------------------------------------------------------

RgbaImage ReferenceReconstruct(const RgbaImage& in, float clip, int radius) {
  // Starts from a copy, so pixels with no clipped channel or all three clipped keep their values,
  // and alpha is never changed.
  RgbaImage out = in;
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) {
      const cl_float4& p = in.at(x, y);
      bool clipped[3];
      int count = 0;
      // A channel counts as clipped when it is at or above clip, so equality counts.
      for (int c = 0; c < 3; ++c) count += clipped[c] = p.s[c] >= clip;
      // Only pixels with one or two clipped channels are reconstructed.
      if (count == 0 || count == 3) continue;
      float base = 0;
      // base is the sum of the pixel's unclipped channels.
      for (int c = 0; c < 3; ++c) base += clipped[c] ? 0 : p.s[c];
      float ratio[3] = {}, weight = 0;
      // The window is (2*radius+1) squared, cut off at the image edges.
      for (int sy = std::max(0, y - radius); sy <= std::min(in.height - 1, y + radius); ++sy)
        for (int sx = std::max(0, x - radius); sx <= std::min(in.width - 1, x + radius); ++sx) {
          const cl_float4& q = in.at(sx, sy);
          // Skips any neighbour with a clipped channel, which includes the centre pixel itself.
          if (q.s[0] >= clip || q.s[1] >= clip || q.s[2] >= clip) continue;
          float qb = 0;
          // qb sums the same channels of the neighbour that are unclipped in the centre pixel, so
          // the ratios compare like sums.
          for (int c = 0; c < 3; ++c) qb += clipped[c] ? 0 : q.s[c];
          // Skips sums that are zero, negative or NaN.
          if (!(qb > 0)) continue;
          // Inverse-square weight: an adjacent pixel gets 1/2, a diagonal 1/3 and a pixel two
          // steps away 1/5.
          const float wt = 1.0f / (1 + (sx - x) * (sx - x) + (sy - y) * (sy - y));
          for (int c = 0; c < 3; ++c) ratio[c] += wt * q.s[c] / qb;
          weight += wt;
        }
      // If no neighbour was usable, the pixel stays unchanged. Otherwise each clipped channel
      // becomes the weighted mean ratio times base, and std::max keeps it from dropping below its
      // clipped value.
      if (weight > 0)
        for (int c = 0; c < 3; ++c)
          if (clipped[c]) out.at(x, y).s[c] = std::max(p.s[c], ratio[c] / weight * base);
    }
  return out;
}

TEST(HighlightTest, ReconstructMatchesReferenceAndRestoresHue) {
  ClTestProgram program{RegisteredProgram{"raw_processor_highlight"}};
  const float clip = 1.0f;
  // All values lie between 0.1 and 0.6, below the clip level of 1.0, so the background is left
  // untouched. The stride of 16 leaves one padding column.
  RgbaImage image = RandomRgba(15, 11, 16, 0.1f, 0.6f, 23);
  // A warm patch (r = 2g = 4b) whose red clips in the middle.
  for (int y = 3; y < 8; ++y)
    for (int x = 4; x < 11; ++x) image.at(x, y) = {{0.8f, 0.4f, 0.2f, 1.0f}};
  // Only red reaches the clip level here. Its radius-2 window, x 5..9 and y 3..7, lies entirely
  // inside the patch.
  image.at(7, 5) = {{1.0f, 0.6f, 0.3f, 1.0f}};
  // All three channels are clipped, so the reference keeps the pixel as it is.
  image.at(0, 0) = {{1.5f, 1.2f, 1.1f, 1.0f}};  // all clipped: copied
  ClTestBuffer input(image.pixels);
  ClTestBuffer output(image.pixels.size() * sizeof(cl_float4));
  cl_kernel kernel = program.Kernel("highlight_reconstruct");
  // The last argument is the radius, which must equal the one given to ReferenceReconstruct below.
  SetKernelArgs(kernel, input, output, image.width, image.height, image.stride, clip, 2);
  RunKernel2D(kernel, image.width, image.height);
  const std::vector<cl_float4> actual = output.Read<cl_float4>();
  ExpectRgbaNear(actual, ReferenceReconstruct(image, clip, 2), 1e-5f);
  // The index 5*stride+7 is pixel (7,5).
  const cl_float4 restored = actual[5 * image.stride + 7];
  // Traced example: base = 0.6+0.3 = 0.9, and each patch neighbour gives qb = 0.6 with a red ratio
  // of 0.8/0.6 = 4/3. Red therefore becomes 4/3*0.9 = 1.2, which is 2 * 0.6.
  EXPECT_NEAR(restored.s[0], 2 * restored.s[1], 1e-4f);
  EXPECT_EQ(actual[0].s[0], 1.5f);
}

TEST(HighlightTest, ClipLimitsEveryChannelAndKeepsAlpha) {
  ClTestProgram program{RegisteredProgram{"raw_processor_highlight"}};
  // Values from 0 to 2 put roughly half the channels above 0.9. Alpha is random as well and must
  // pass through unchanged.
  const RgbaImage image = RandomRgba(9, 7, 9, 0.0f, 2.0f, 29);
  ClTestBuffer input(image.pixels);
  ClTestBuffer output(image.pixels.size() * sizeof(cl_float4));
  cl_kernel kernel = program.Kernel("highlight_clip");
  SetKernelArgs(kernel, input, output, image.width, image.height, image.stride, 0.9f);
  RunKernel2D(kernel, image.width, image.height);
  RgbaImage expected = image;
  for (cl_float4& p : expected.pixels)
    for (int c = 0; c < 3; ++c) p.s[c] = std::min(p.s[c], 0.9f);
  // A zero tolerance works here because std::min returns one of its inputs exactly.
  ExpectRgbaNear(output.Read<cl_float4>(), expected, 0.0f);
}

// --- reference space ---------------------------------------------------------------------------------------------

TEST(CvtRefSpaceTest, AppliesWhiteBalanceThenMatrixInPlace) {
  ClTestProgram program{RegisteredProgram{"raw_processor_cvt_ref_space"}};
  // Values from -0.1 to 1.5 include negatives and values over 1, and the reference applies no
  // clamping to either.
  const RgbaImage image = RandomRgba(13, 5, 14, -0.1f, 1.5f, 31);
  // The fourth multiplier is 0, but the expected alpha is copied from the input, so the kernel
  // must not scale alpha.
  const cl_float4 wb{{2.0f, 1.0f, 1.5f, 0.0f}};
  const float m[3][3] = {{0.7f, 0.2f, 0.1f}, {-0.1f, 1.2f, -0.1f}, {0.05f, -0.3f, 1.25f}};
  // Each matrix row is passed as a float4 with 9 in the last lane. The reference ignores that
  // lane, so the kernel must ignore it too.
  const cl_float4 rows[3] = {
      {{m[0][0], m[0][1], m[0][2], 9.0f}}, {{m[1][0], m[1][1], m[1][2], 9.0f}}, {{m[2][0], m[2][1], m[2][2], 9.0f}}};
  ClTestBuffer buffer(image.pixels);
  cl_kernel kernel = program.Kernel("cvt_ref_space");
  // The same buffer is passed as input and output, so each work item converts its pixel in place.
  SetKernelArgs(kernel, buffer, buffer, image.width, image.height, image.stride, wb, rows[0], rows[1], rows[2]);
  RunKernel2D(kernel, image.width, image.height);
  RgbaImage expected = image;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const cl_float4& p = image.at(x, y);
      for (int r = 0; r < 3; ++r) {
        float sum = 0;
        // Example: p = (0.5, 0.4, 0.2) is balanced to (1.0, 0.4, 0.3). Row 0 then gives 0.7 + 0.08
        // + 0.03 = 0.81.
        for (int c = 0; c < 3; ++c) sum += m[r][c] * wb.s[c] * p.s[c];
        expected.at(x, y).s[r] = sum;
      }
    }
  // The padding column, where stride is 14 and width is 13, is not compared.
  ExpectRgbaNear(buffer.Read<cl_float4>(), expected, 1e-5f);
}

}  // namespace
}  // namespace varnix::test
