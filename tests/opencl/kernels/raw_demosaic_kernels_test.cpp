// The demosaic programs of the raw processor, RCD for Bayer mosaics and the X-Trans interpolation, against
// whole-array references.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "opencl/kernels/cl_test_fixture.h"
#include "opencl/kernels/rgba_test_image.h"

namespace varnix::test {
namespace {

// --- RCD demosaic ------------------------------------------------------------------------------------------------

int Mirror(int i, int n) {
  // Reflects about the first and last sample without repeating them. With n = 5 (period 8): -1
  // maps to 1, 5 to 3 and 9 to 1. Sizes 0 and 1 map everything to 0.
  if (n <= 1) return 0;
  const int period = 2 * (n - 1);
  i = std::abs(i) % period;
  return i >= n ? period - i : i;
}

// Two bits per position of the 2×2 cell, indexed by (y & 1) * 2 + (x & 1); for x = 1, y = 0 that
// reads bits 2 and 3. The result indexes rgb below, with 1 treated as green.
int BayerColour(unsigned pattern, int x, int y) { return (pattern >> (2 * (((y & 1) << 1) | (x & 1)))) & 3u; }

// The algorithm in its classic whole-array form on a mirror-padded copy, each stage over the region where the
// next stage needs it.
RgbaImage ReferenceRcd(const std::vector<float>& cfa, int w, int h, int stride, unsigned pattern) {
  // 16 pixels of mirror padding exceed the 11-pixel margin of the last stage, so every original
  // pixel passes through all stages.
  constexpr int P = 16;
  constexpr float eps = 1e-5f, epssq = 1e-10f;
  const int W = w + 2 * P, H = h + 2 * P;
  auto idx = [W](int X, int Y) { return Y * W + X; };
  std::vector<float> c(W * H);
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) c[idx(X, Y)] = cfa[Mirror(Y - P, h) * stride + Mirror(X - P, w)];
  auto colour = [&](int X, int Y) { return BayerColour(pattern, X - P, Y - P); };
  auto sq = [](float v) { return v * v; };
  std::vector<float> hv(W * H), hh(W * H), hp(W * H), hq(W * H), vh(W * H), pq(W * H), lpf(W * H);
  const int w1 = W, w2 = 2 * W, w3 = 3 * W, w4 = 4 * W;
  // Squared directional high-pass along vertical, horizontal and both diagonals; offsets reach ±3,
  // hence a margin of 3.
  for (int Y = 3; Y < H - 3; ++Y)
    for (int X = 3; X < W - 3; ++X) {
      const int i = idx(X, Y);
      hv[i] = sq((c[i - w3] - c[i - w1] - c[i + w1] + c[i + w3]) - 3 * (c[i - w2] + c[i + w2]) + 6 * c[i]);
      hh[i] = sq((c[i - 3] - c[i - 1] - c[i + 1] + c[i + 3]) - 3 * (c[i - 2] + c[i + 2]) + 6 * c[i]);
      hp[i] = sq((c[i - w3 - 3] - c[i - w1 - 1] - c[i + w1 + 1] + c[i + w3 + 3]) - 3 * (c[i - w2 - 2] + c[i + w2 + 2]) +
                 6 * c[i]);
      hq[i] = sq((c[i - w3 + 3] - c[i - w1 + 1] - c[i + w1 - 1] + c[i + w3 - 3]) - 3 * (c[i - w2 + 2] + c[i + w2 - 2]) +
                 6 * c[i]);
    }
  // Sums three neighbours along each direction, hence a margin of 4. vh is the vertical share of
  // the energy, near 1 when the image varies vertically; pq does the same for one diagonal against
  // the other. epssq keeps the denominators nonzero on flat data.
  for (int Y = 4; Y < H - 4; ++Y)
    for (int X = 4; X < W - 4; ++X) {
      const int i = idx(X, Y);
      const float v = std::max(epssq, hv[i - w1] + hv[i] + hv[i + w1]);
      const float hz = std::max(epssq, hh[i - 1] + hh[i] + hh[i + 1]);
      vh[i] = v / (v + hz);
      const float p = std::max(epssq, hp[i - w1 - 1] + hp[i] + hp[i + w1 + 1]);
      const float q = std::max(epssq, hq[i - w1 + 1] + hq[i] + hq[i + w1 - 1]);
      pq[i] = p / (p + q);
    }
  // Unnormalised 3×3 low-pass with weights 1, 1/2 and 1/4 (total 4). Only its ratios are used, so
  // the scale cancels.
  for (int Y = 1; Y < H - 1; ++Y)
    for (int X = 1; X < W - 1; ++X) {
      const int i = idx(X, Y);
      lpf[i] = c[i] + 0.5f * (c[i - w1] + c[i + w1] + c[i - 1] + c[i + 1]) +
               0.25f * (c[i - w1 - 1] + c[i - w1 + 1] + c[i + w1 - 1] + c[i + w1 + 1]);
    }
  // Takes the mean of the four diagonal neighbours instead of the centre when that mean lies
  // farther from 0.5. Example: centre 0.55 and mean 0.8 give 0.8.
  auto disc = [](float central, const std::vector<float>& d, int i, int row) {
    const float n = 0.25f * (d[i - row - 1] + d[i - row + 1] + d[i + row - 1] + d[i + row + 1]);
    return std::abs(0.5f - central) < std::abs(0.5f - n) ? n : central;
  };
  std::array<std::vector<float>, 3> rgb{std::vector<float>(W * H), std::vector<float>(W * H),
                                        std::vector<float>(W * H)};
  // Raw CFA values go to their own channel; the other channels start at 0.
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) rgb[colour(X, Y)][idx(X, Y)] = c[idx(X, Y)];
  // Green at red and blue sites, from four one-sided estimates corrected by the low-pass ratio.
  // Reads reach ±4 rows and lpf ±2, hence a margin of 5.
  for (int Y = 5; Y < H - 5; ++Y)
    for (int X = 5; X < W - 5; ++X) {
      if (colour(X, Y) == 1) continue;
      const int i = idx(X, Y);
      const float n_grad = eps + std::abs(c[i - w1] - c[i + w1]) + std::abs(c[i] - c[i - w2]) +
                           std::abs(c[i - w1] - c[i - w3]) + std::abs(c[i - w2] - c[i - w4]);
      const float s_grad = eps + std::abs(c[i + w1] - c[i - w1]) + std::abs(c[i] - c[i + w2]) +
                           std::abs(c[i + w1] - c[i + w3]) + std::abs(c[i + w2] - c[i + w4]);
      const float w_grad = eps + std::abs(c[i - 1] - c[i + 1]) + std::abs(c[i] - c[i - 2]) +
                           std::abs(c[i - 1] - c[i - 3]) + std::abs(c[i - 2] - c[i - 4]);
      const float e_grad = eps + std::abs(c[i + 1] - c[i - 1]) + std::abs(c[i] - c[i + 2]) +
                           std::abs(c[i + 1] - c[i + 3]) + std::abs(c[i + 2] - c[i + 4]);
      const float n_est = c[i - w1] * (1 + (lpf[i] - lpf[i - w2]) / (eps + lpf[i] + lpf[i - w2]));
      const float s_est = c[i + w1] * (1 + (lpf[i] - lpf[i + w2]) / (eps + lpf[i] + lpf[i + w2]));
      const float w_est = c[i - 1] * (1 + (lpf[i] - lpf[i - 2]) / (eps + lpf[i] + lpf[i - 2]));
      const float e_est = c[i + 1] * (1 + (lpf[i] - lpf[i + 2]) / (eps + lpf[i] + lpf[i + 2]));
      // Each side's estimate is weighted by the opposite side's gradient, so the smoother side
      // dominates.
      const float v_est = (s_grad * n_est + n_grad * s_est) / (n_grad + s_grad);
      const float h_est = (w_grad * e_est + e_grad * w_est) / (e_grad + w_grad);
      // A large d means vertical variation, so the horizontal estimate gets the weight d.
      const float d = disc(vh[i], vh, i, w1);
      rgb[1][i] = std::clamp(d * h_est + (1 - d) * v_est, 0.0f, 1.0f);
    }
  // A margin of 8, because the diagonal reads of green, filled at margin 5, reach ±3.
  for (int Y = 8; Y < H - 8; ++Y)
    for (int X = 8; X < W - 8; ++X) {
      const int col = colour(X, Y);
      if (col == 1) continue;
      // k = 2 - col: a red site fills blue and a blue site fills red. The r reads at diagonal
      // neighbours hit raw CFA values of that colour.
      const int i = idx(X, Y), k = 2 - col;
      const std::vector<float>& r = rgb[k];
      const std::vector<float>& g = rgb[1];
      const float nw_grad = eps + std::abs(r[i - w1 - 1] - r[i + w1 + 1]) + std::abs(r[i - w1 - 1] - r[i - w3 - 3]) +
                            std::abs(g[i] - g[i - w2 - 2]);
      const float ne_grad = eps + std::abs(r[i - w1 + 1] - r[i + w1 - 1]) + std::abs(r[i - w1 + 1] - r[i - w3 + 3]) +
                            std::abs(g[i] - g[i - w2 + 2]);
      const float sw_grad = eps + std::abs(r[i + w1 - 1] - r[i - w1 + 1]) + std::abs(r[i + w1 - 1] - r[i + w3 - 3]) +
                            std::abs(g[i] - g[i + w2 - 2]);
      const float se_grad = eps + std::abs(r[i + w1 + 1] - r[i - w1 - 1]) + std::abs(r[i + w1 + 1] - r[i + w3 + 3]) +
                            std::abs(g[i] - g[i + w2 + 2]);
      const float nw_est = r[i - w1 - 1] - g[i - w1 - 1], ne_est = r[i - w1 + 1] - g[i - w1 + 1];
      const float sw_est = r[i + w1 - 1] - g[i + w1 - 1], se_est = r[i + w1 + 1] - g[i + w1 + 1];
      const float p_est = (nw_grad * se_est + se_grad * nw_est) / (nw_grad + se_grad);
      const float q_est = (ne_grad * sw_est + sw_grad * ne_est) / (ne_grad + sw_grad);
      // A high pq (variation along the p diagonal) shifts the weight to q_est.
      const float d = disc(pq[i], pq, i, w1);
      rgb[k][i] = std::clamp(g[i] + (1 - d) * p_est + d * q_est, 0.0f, 1.0f);
    }
  // Red and blue at green sites, from colour differences. This reads r at ±3, which the previous
  // stage filled at margin 8, hence 11.
  for (int Y = 11; Y < H - 11; ++Y)
    for (int X = 11; X < W - 11; ++X) {
      if (colour(X, Y) != 1) continue;
      const int i = idx(X, Y);
      const std::vector<float>& g = rgb[1];
      const float d = disc(vh[i], vh, i, w1);
      // k takes the values 0, then 2.
      for (int k = 0; k <= 2; k += 2) {
        std::vector<float>& r = rgb[k];
        const float n_grad =
            eps + std::abs(g[i] - g[i - w2]) + std::abs(r[i - w1] - r[i + w1]) + std::abs(r[i - w1] - r[i - w3]);
        const float s_grad =
            eps + std::abs(g[i] - g[i + w2]) + std::abs(r[i + w1] - r[i - w1]) + std::abs(r[i + w1] - r[i + w3]);
        const float w_grad =
            eps + std::abs(g[i] - g[i - 2]) + std::abs(r[i - 1] - r[i + 1]) + std::abs(r[i - 1] - r[i - 3]);
        const float e_grad =
            eps + std::abs(g[i] - g[i + 2]) + std::abs(r[i + 1] - r[i - 1]) + std::abs(r[i + 1] - r[i + 3]);
        const float v_est = (n_grad * (r[i + w1] - g[i + w1]) + s_grad * (r[i - w1] - g[i - w1])) / (n_grad + s_grad);
        const float h_est = (e_grad * (r[i - 1] - g[i - 1]) + w_grad * (r[i + 1] - g[i + 1])) / (e_grad + w_grad);
        r[i] = std::clamp(g[i] + (1 - d) * v_est + d * h_est, 0.0f, 1.0f);
      }
    }
  // Drops the padding and sets alpha to 1.
  RgbaImage out{w, h, w, std::vector<cl_float4>(w * h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int i = idx(x + P, y + P);
      out.at(x, y) = {{rgb[0][i], rgb[1][i], rgb[2][i], 1.0f}};
    }
  return out;
}

// The kernels chain through two buffers: rcd_green writes a, rcd_rb_at_rb reads a and writes b,
// and rcd_rb_at_g reads b and writes a. The result is read from a, so the order is fixed.
std::vector<cl_float4> RunRcd(const std::vector<float>& cfa, int w, int h, int stride, unsigned pattern) {
  ClTestProgram program{RegisteredProgram{"raw_processor_debayer_rcd"}};
  ClTestBuffer input(cfa);
  ClTestBuffer a(w * h * sizeof(cl_float4));
  ClTestBuffer b(w * h * sizeof(cl_float4));
  cl_kernel green = program.Kernel("rcd_green");
  SetKernelArgs(green, input, w, h, stride, pattern, a, w);
  RunKernel2D(green, w, h);
  cl_kernel rb_at_rb = program.Kernel("rcd_rb_at_rb");
  SetKernelArgs(rb_at_rb, input, w, h, stride, pattern, a, b, w);
  RunKernel2D(rb_at_rb, w, h);
  cl_kernel rb_at_g = program.Kernel("rcd_rb_at_g");
  SetKernelArgs(rb_at_g, input, w, h, stride, pattern, b, a, w);
  RunKernel2D(rb_at_g, w, h);
  return a.Read<cl_float4>();
}

struct RcdCase {
  const char* name;
  unsigned pattern;
  int width, height, stride;
};

// Each case's name becomes the test-name suffix through the generator below.
class RcdTest : public ::testing::TestWithParam<RcdCase> {};

TEST_P(RcdTest, MatchesWholeArrayReferenceUpToTheEdges) {
  const RcdCase c = GetParam();
  // A smooth colour scene sampled through the CFA, with noise, so every direction test has work to do.
  std::vector<float> cfa(c.stride * c.height, -1.0f);
  // Fixed seeds keep the data reproducible. Padding columns past the width keep -1, a value no
  // clamped sample has and the reference never reads.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      const float base[3] = {0.5f + 0.3f * std::sin(0.4f * x), 0.4f + 0.2f * std::cos(0.3f * y),
                             0.3f + 0.25f * std::sin(0.2f * (x + y))};
      // Each site takes the base value of its CFA channel plus noise, clamped to [0, 1].
      cfa[y * c.stride + x] = std::clamp(base[BayerColour(c.pattern, x, y)] + noise(rng), 0.0f, 1.0f);
    }
  ExpectRgbaNear(RunRcd(cfa, c.width, c.height, c.stride, c.pattern),
                 ReferenceRcd(cfa, c.width, c.height, c.stride, c.pattern), 2e-4f);
}

TEST_P(RcdTest, FlatFieldStaysFlat) {
  const RcdCase c = GetParam();
  // On a flat field all gradients are equal, the low-pass ratios cancel and the colour differences
  // are zero, so every channel equals the input.
  const std::vector<float> cfa(c.stride * c.height, 0.375f);
  RgbaImage flat{c.width, c.height, c.width,
                 std::vector<cl_float4>(c.width * c.height, {{0.375f, 0.375f, 0.375f, 1.0f}})};
  ExpectRgbaNear(RunRcd(cfa, c.width, c.height, c.stride, c.pattern), flat, 1e-5f);
}

// The cases cover stride above width, stride equal to width, and a 6×5 image smaller than the
// 11-pixel margins, where only edge handling applies.
INSTANTIATE_TEST_SUITE_P(Patterns, RcdTest,
                         ::testing::Values(RcdCase{"rggb", 0x94u, 23, 17, 24}, RcdCase{"grbg", 0x61u, 19, 21, 19},
                                           RcdCase{"bggr", 0x16u, 6, 5, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- X-Trans -----------------------------------------------------------------------------------------------------

const std::array<cl_uchar, 36> kXTrans = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                                          1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};

RgbaImage ReferenceXTrans(const std::vector<float>& cfa, int w, int h, int stride) {
  // Looks up the 6×6 table by position modulo 6; x and y are never negative here.
  auto colour = [](int x, int y) { return kXTrans[(y % 6) * 6 + x % 6]; };
  RgbaImage green{w, h, w, std::vector<cl_float4>(w * h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float v = cfa[y * stride + x];
      cl_float4 p{{0, 0, 0, 1}};
      // Green sites keep their sample. Elsewhere green averages the green neighbours in the 3×3
      // ring, orthogonal ones weighted 2 and diagonal ones 1. Only if there are none is the 5×5
      // ring tried, with weight 1 (the weight == 0 loop condition); with no green in reach, the
      // sample itself is used.
      if (colour(x, y) == 1) {
        p.s[1] = v;
      } else {
        float sum = 0, weight = 0;
        for (int r = 1; r <= 2 && weight == 0; ++r)
          for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx) {
              const int sx = x + dx, sy = y + dy;
              if ((dx == 0 && dy == 0) || sx < 0 || sy < 0 || sx >= w || sy >= h || colour(sx, sy) != 1) continue;
              const float wt = (r == 1 && (dx == 0 || dy == 0)) ? 2.0f : 1.0f;
              sum += wt * cfa[sy * stride + sx];
              weight += wt;
            }
        p.s[1] = weight > 0 ? sum / weight : v;
        // The site's own channel keeps its raw value; the remaining channel stays 0 until the
        // second pass.
        p.s[colour(x, y)] = v;
      }
      green.at(x, y) = p;
    }
  // The second pass reads only the green-pass results and writes to a copy.
  RgbaImage out = green;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float sum[3] = {}, weight[3] = {};
      // Inverse-distance weighted colour difference (sample minus its interpolated green) per
      // non-green colour in the 5×5 window; dx = 1, dy = 2 weighs 1/6.
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const int sx = x + dx, sy = y + dy;
          if (sx < 0 || sy < 0 || sx >= w || sy >= h || colour(sx, sy) == 1) continue;
          const float wt = 1.0f / (1 + dx * dx + dy * dy);
          sum[colour(sx, sy)] += wt * (cfa[sy * stride + sx] - green.at(sx, sy).s[1]);
          weight[colour(sx, sy)] += wt;
        }
      // Missing channels become green plus the mean difference, floored at 0. Green sites get both
      // red and blue; a colour with no sample in the window gets green.
      for (int k : {0, 2}) {
        if (colour(x, y) != k) {
          out.at(x, y).s[k] = std::max(0.0f, green.at(x, y).s[1] + (weight[k] > 0 ? sum[k] / weight[k] : 0.0f));
        }
      }
    }
  return out;
}

// Green, then red and blue, over a CFA image of `stride` floats per row with the 36-entry pattern.
std::vector<cl_float4> RunXTrans(const std::vector<float>& cfa, int w, int h, int stride,
                                 const std::vector<cl_uchar>& pattern) {
  // xtrans_green fills the green buffer that xtrans_red_blue then reads, so the two runs keep this
  // order.
  ClTestProgram program{RegisteredProgram{"raw_processor_xtrans"}};
  ClTestBuffer input(cfa);
  ClTestBuffer pattern_buffer(pattern);
  ClTestBuffer green(w * h * sizeof(cl_float4));
  ClTestBuffer out(w * h * sizeof(cl_float4));
  SetKernelArgs(program.Kernel("xtrans_green"), input, w, h, stride, pattern_buffer, green, w);
  RunKernel2D(program.Kernel("xtrans_green"), w, h);
  SetKernelArgs(program.Kernel("xtrans_red_blue"), input, w, h, stride, pattern_buffer, green, out, w);
  RunKernel2D(program.Kernel("xtrans_red_blue"), w, h);
  return out.Read<cl_float4>();
}

// Byte copy of the table for the pattern buffer.
const std::vector<cl_uchar> kXTransPattern(kXTrans.begin(), kXTrans.end());

TEST(XTransTest, MatchesReferenceOnOddSizes) {
  // 1×1 and 2×3 are smaller than one pattern period; 17×13 with stride 20 checks the row stride.
  for (const auto& [w, h, stride] : {std::array<int, 3>{1, 1, 1}, {2, 3, 2}, {17, 13, 20}}) {
    std::vector<float> cfa(stride * h);
    // The seed depends on the size, so each case gets its own data.
    std::mt19937 rng(w * 100 + h);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (float& v : cfa) v = value(rng);
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    ExpectRgbaNear(RunXTrans(cfa, w, h, stride, kXTransPattern), ReferenceXTrans(cfa, w, h, stride), 1e-5f);
  }
}

TEST(XTransTest, FlatFieldStaysFlat) {
  const int w = 14, h = 11;
  ExpectRgbaNear(RunXTrans(std::vector<float>(w * h, 0.25f), w, h, w, kXTransPattern),
                 RgbaImage{w, h, w, std::vector<cl_float4>(w * h, {{0.25f, 0.25f, 0.25f, 1}})}, 1e-6f);
}

TEST(XTransTest, UnknownPatternValuesCountAsGreen) {
  const int w = 7, h = 5;
  std::vector<float> cfa(w * h);
  for (int i = 0; i < w * h; ++i) cfa[i] = 0.01f * static_cast<float>(i);
  RgbaImage expected{w, h, w, std::vector<cl_float4>(w * h)};
  for (int i = 0; i < w * h; ++i) expected.pixels[i] = {{cfa[i], cfa[i], cfa[i], 1.0f}};
  // Value 7 at every pattern site; the test expects each output to carry the CFA value in all
  // three channels, with zero tolerance.
  ExpectRgbaNear(RunXTrans(cfa, w, h, w, std::vector<cl_uchar>(36, 7)), expected, 0.0f);
}

}  // namespace
}  // namespace varnix::test
