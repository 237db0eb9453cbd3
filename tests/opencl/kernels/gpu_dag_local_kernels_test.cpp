/*
 * Tests local tone mapping and AI mask coverage kernels against host references. Local tone runs
 * as three kernels that share buffers in order: log luminance, then two passes of a separable
 * Gaussian blur (horizontal, then vertical into the base), then an apply pass that reads the
 * image, the log luminance and the base. RunLocalTone reads back every intermediate so that each
 * pass is checked on its own. The coverage tests upsample a low-resolution coverage grid
 * bilinearly, combine it into a full-resolution mask by mode, and blend two images by that mask.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "opencl/kernels/gpu_dag_test_support.h"

namespace varnix::test {
namespace {

// --- local tone --------------------------------------------------------------------------------------------------

double LogLuminance(const cl_float4& p) {
  const Mat3 to_xyz = RgbToXyz(kAp1);
  // Y is the second row of the AP1 to XYZ matrix applied to RGB.
  const double y = to_xyz[1][0] * p.s[0] + to_xyz[1][1] * p.s[1] + to_xyz[1][2] * p.s[2];
  // Flooring at 2^-20 makes black give -20 instead of -infinity.
  return std::log2(std::max(y, std::ldexp(1.0, -20)));
}

std::vector<double> Blur(const std::vector<double>& src, int w, int h, int radius, bool vertical) {
  // Sigma is half the radius, with a floor of 1e-3; at radius 0 only the centre tap has any
  // weight, so the pass copies.
  const double sigma = std::max(0.5 * radius, 1e-3);
  std::vector<double> dst(src.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double sum = 0, weight = 0;
      for (int d = -radius; d <= radius; ++d) {
        const int sx = vertical ? x : x + d, sy = vertical ? y + d : y;
        // Out-of-image taps are skipped and the weights renormalised, so edges are not darkened by
        // implicit zeros.
        if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
        const double wt = std::exp(-d * d / (2 * sigma * sigma));
        sum += wt * src[sy * w + sx];
        weight += wt;
      }
      dst[y * w + x] = sum / weight;
    }
  return dst;
}

struct ToneRun {
  // Readbacks of each stage: log luminance, the horizontal blur, the vertical blur (base), and the
  // final image.
  std::vector<float> log_luminance, horizontal, base;
  std::vector<cl_float4> out;
};

ToneRun RunLocalTone(const RgbaImage& in, int radius, float compression, float detail, float anchor) {
  ClTestProgram& program = DagProgram("opencl_dag_local_tone");
  const int w = in.width, h = in.height;
  ClTestBuffer image(in.pixels);
  ClTestBuffer log_luminance(w * h * sizeof(float)), horizontal(w * h * sizeof(float)), base(w * h * sizeof(float));
  ClTestBuffer out(in.pixels.size() * sizeof(cl_float4));
  cl_kernel k = program.Kernel("dag_local_tone_log_luminance");
  SetKernelArgs(k, image, w, h, in.stride, log_luminance);
  RunKernel2D(k, w, h);
  k = program.Kernel("dag_local_tone_blur");
  // The last argument selects the direction, 0 for horizontal and 1 for vertical. The same kernel
  // object is rebound for the second pass, which must read the horizontal result.
  SetKernelArgs(k, log_luminance, horizontal, w, h, radius, 0);
  RunKernel2D(k, w, h);
  SetKernelArgs(k, horizontal, base, w, h, radius, 1);
  RunKernel2D(k, w, h);
  k = program.Kernel("dag_local_tone_apply");
  SetKernelArgs(k, image, out, w, h, in.stride, log_luminance, base, compression, detail, anchor);
  RunKernel2D(k, w, h);
  return {log_luminance.Read<float>(), horizontal.Read<float>(), base.Read<float>(), out.Read<cl_float4>()};
}

TEST(LocalToneTest, EveryPassMatchesTheReference) {
  RgbaImage in = RandomRgba(17, 11, 19, 0.0f, 8.0f, 97);
  in.at(2, 3) = {{0.0f, 0.0f, 0.0f, 1.0f}};  // black is floored, not -inf
  const int radius = 3;
  const float compression = 0.6f, detail = 1.3f, anchor = std::log2(0.18f);
  const ToneRun run = RunLocalTone(in, radius, compression, detail, anchor);
  const int w = in.width, h = in.height;
  std::vector<double> log_luminance(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) log_luminance[y * w + x] = LogLuminance(in.at(x, y));
  const std::vector<double> horizontal = Blur(log_luminance, w, h, radius, false);
  const std::vector<double> base = Blur(horizontal, w, h, radius, true);
  RgbaImage expected = in;
  for (int i = 0; i < w * h; ++i) {
    EXPECT_NEAR(run.log_luminance[i], log_luminance[i], 1e-4) << i;
    EXPECT_NEAR(run.horizontal[i], horizontal[i], 1e-4) << i;
    EXPECT_NEAR(run.base[i], base[i], 1e-4) << i;
    // The base is pulled toward the anchor by compression and the detail around it is scaled by
    // detail. With compression 1 and detail 1 the target equals the log luminance, so the gain is
    // 1.
    const double target = anchor + compression * (base[i] - anchor) + detail * (log_luminance[i] - base[i]);
    cl_float4& p = expected.at(i % w, i / w);
    // One gain multiplies all three channels, which keeps RGB ratios and hue.
    const double gain = std::exp2(target - log_luminance[i]);
    p = Rgba({p.s[0] * gain, p.s[1] * gain, p.s[2] * gain}, p.s[3]);
  }
  ExpectRgbaNear(run.out, expected, 2e-4f);
}

TEST(LocalToneTest, NeutralSettingsLeaveTheImageAlone) {
  const RgbaImage in = RandomRgba(8, 5, 8, 0.01f, 2.0f, 101);
  ExpectRgbaNear(RunLocalTone(in, 2, 1.0f, 1.0f, -2.5f).out, in, 1e-5f);
}

// A negative radius must copy the plane exactly, which EXPECT_EQ checks with no tolerance.
TEST(LocalToneTest, NegativeBlurRadiusCopies) {
  std::vector<float> plane(6 * 5);
  for (int i = 0; i < 30; ++i) plane[i] = std::sin(static_cast<float>(i));
  ClTestBuffer src(plane), dst(plane.size() * sizeof(float));
  cl_kernel k = DagProgram("opencl_dag_local_tone").Kernel("dag_local_tone_blur");
  SetKernelArgs(k, src, dst, 6, 5, -3, 1);
  RunKernel2D(k, 6, 5);
  EXPECT_EQ(dst.Read<float>(), plane);
}

// --- AI mask coverage --------------------------------------------------------------------------------------------

double Bilinear(const std::vector<float>& c, int cw, int ch, double fx, double fy) {
  // Coordinates are clamped into the grid, so samples beyond the edge repeat the edge values.
  fx = std::clamp(fx, 0.0, cw - 1.0);
  fy = std::clamp(fy, 0.0, ch - 1.0);
  const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
  const int x1 = std::min(x0 + 1, cw - 1), y1 = std::min(y0 + 1, ch - 1);
  const double tx = fx - x0, ty = fy - y0;
  const double top = c[y0 * cw + x0] * (1 - tx) + c[y0 * cw + x1] * tx;
  const double bottom = c[y1 * cw + x0] * (1 - tx) + c[y1 * cw + x1] * tx;
  return top * (1 - ty) + bottom * ty;
}

TEST(AiMaskCoverageTest, UpsamplesAndCombinesByMode) {
  const int cw = 5, ch = 3, w = 13, h = 7;
  std::vector<float> coverage(cw * ch);
  // Coverage runs from -0.2 to 1.2 and is clamped to [0, 1] before the opacity multiply.
  for (int i = 0; i < cw * ch; ++i) coverage[i] = -0.2f + 0.1f * static_cast<float>(i);  // spills outside [0, 1]
  std::vector<float> mask(w * h);
  for (int i = 0; i < w * h; ++i) mask[i] = static_cast<float>((i * 37) % 101) / 100.0f;
  const float opacity = 0.8f;
  for (int mode = 0; mode <= 4; ++mode) {
    SCOPED_TRACE(mode);
    ClTestBuffer cov(coverage), m(mask);
    cl_kernel k = DagProgram("opencl_dag_ai_mask_coverage").Kernel("dag_ai_mask_coverage");
    SetKernelArgs(k, cov, cw, ch, m, w, h, mode, opacity);
    RunKernel2D(k, w, h);
    const std::vector<float> actual = m.Read<float>();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Pixel centres are mapped into coverage space. For x = 0, w = 13 and cw = 5 this gives
        // 0.5 · 5 / 13 - 0.5 ≈ -0.31, which is clamped to 0.
        const double c =
            std::clamp(Bilinear(coverage, cw, ch, (x + 0.5) * cw / w - 0.5, (y + 0.5) * ch / h - 0.5), 0.0, 1.0) *
            opacity;
        const double old = mask[y * w + x];
        // Mode 0 replaces the mask, 1 takes the maximum, 2 scales by 1 - c, 3 takes the minimum,
        // and 4 leaves the mask unchanged.
        const double expected = mode == 0   ? c
                                : mode == 1 ? std::max(old, c)
                                : mode == 2 ? old * (1 - c)
                                : mode == 3 ? std::min(old, c)
                                            : old;
        EXPECT_NEAR(actual[y * w + x], expected, 1e-5) << x << "," << y;
      }
  }
}

TEST(AiMaskCoverageTest, EmptyCoverageCountsAsNone) {
  ClTestBuffer coverage(std::vector<float>{0.9f});
  ClTestBuffer mask(std::vector<float>(4 * 3, 0.5f));
  cl_kernel k = DagProgram("opencl_dag_ai_mask_coverage").Kernel("dag_ai_mask_coverage");
  // A coverage width of 0 makes the coverage count as zero everywhere, so mode 0 must clear the
  // mask even though the buffer holds 0.9.
  SetKernelArgs(k, coverage, 0, 1, mask, 4, 3, 0, 1.0f);
  RunKernel2D(k, 4, 3);
  EXPECT_EQ(mask.Read<float>(), std::vector<float>(12, 0.0f));
}

TEST(AiMaskCoverageTest, BlendMixesByClampedMask) {
  const RgbaImage original = RandomRgba(9, 4, 10, 0.0f, 1.0f, 103);
  const RgbaImage edited = RandomRgba(9, 4, 10, 0.0f, 1.0f, 107);
  std::vector<float> mask(9 * 4);
  // Mask values run from -0.25 to 1.5 and are clamped to [0, 1], so the ends return the original
  // image or the edited one exactly.
  for (int i = 0; i < 36; ++i) mask[i] = -0.25f + 0.05f * static_cast<float>(i);
  ClTestBuffer a(original.pixels), b(edited.pixels), m(mask), out(original.pixels.size() * sizeof(cl_float4));
  cl_kernel k = DagProgram("opencl_dag_ai_mask_coverage").Kernel("dag_mask_blend");
  SetKernelArgs(k, a, b, m, out, 9, 4, 10);
  RunKernel2D(k, 9, 4);
  RgbaImage expected = original;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x) {
      const float t = std::clamp(mask[y * 9 + x], 0.0f, 1.0f);
      for (int c = 0; c < 4; ++c)
        expected.at(x, y).s[c] = original.at(x, y).s[c] + t * (edited.at(x, y).s[c] - original.at(x, y).s[c]);
    }
  ExpectRgbaNear(out.Read<cl_float4>(), expected, 1e-6f);
}

}  // namespace
}  // namespace varnix::test
