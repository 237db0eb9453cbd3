/*
 * Checks the scope_analyzer kernels against CPU references. The histogram kernel fills four planes
 * of bins (R, G, B and luma) using a local scratch of 4*bins counters. The waveform kernel counts
 * R, G and B levels per image column. MakeImage supplies padded images with out-of-range and NaN
 * values, and Bin is the binning rule both references share. Parameterised sizes drive both
 * kernels, and degenerate bin, column or level counts must leave the output buffer untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "opencl/kernels/cl_test_fixture.h"

namespace varnix::test {
namespace {

struct Image {
  int width;
  int height;
  int stride;
  std::vector<cl_float4> pixels;
};

// Values spill outside [0, 1] and include NaN so clamping and bin edges are exercised.
Image MakeImage(int width, int height, int stride, unsigned seed) {
  // The buffer holds stride*height pixels, so the padding pixels also carry random values. A
  // kernel that read them would change the counts.
  Image image{width, height, stride, std::vector<cl_float4>(static_cast<size_t>(stride) * height)};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-0.2f, 1.2f);
  for (cl_float4& p : image.pixels) {
    p = {{value(rng), value(rng), value(rng), 1.0f}};
  }
  // The NaN red value must land in bin 0. It also makes that pixel's luma NaN.
  image.pixels[0].s[0] = std::numeric_limits<float>::quiet_NaN();
  // Sets the last visible pixel's green to exactly 1.0, the top edge, which must fall into the
  // last bin and not one past it.
  image.pixels[static_cast<size_t>(height - 1) * stride + width - 1].s[1] = 1.0f;
  return image;
}

// NaN becomes 0, and other values are clamped to [0, 1] and then scaled and truncated, capped at
// bins-1. With 16 bins, 0.5 gives 8, 1.0 gives 16 which is capped to 15, and -0.2 gives 0.
int Bin(float v, int bins) {
  const float c = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
  return std::min(static_cast<int>(c * static_cast<float>(bins)), bins - 1);
}

class ScopeAnalyzerTest : public ::testing::Test {
 protected:
  ClTestProgram program_{RegisteredProgram{"scope_analyzer"}};
};

TEST_F(ScopeAnalyzerTest, DefinesHistogramAndWaveform) {
  EXPECT_EQ(program_.KernelNames(), (std::vector<std::string>{"scope_histogram", "scope_waveform"}));
  EXPECT_EQ(program_.BuildLog().find("warning"), std::string::npos) << program_.BuildLog();
}

struct ScopeCase {
  int width, height, stride, bins;
};

class ScopeSizesTest : public ScopeAnalyzerTest, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(ScopeSizesTest, HistogramCountsEveryPixelIntoItsBin) {
  const ScopeCase c = GetParam();
  const Image image = MakeImage(c.width, c.height, c.stride, 7);
  // The layout is four consecutive planes of bins counters, in the order R, G, B, luma.
  std::vector<cl_uint> expected(4 * c.bins, 0);
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const cl_float4& p = image.pixels[y * c.stride + x];
      expected[Bin(p.s[0], c.bins)]++;
      expected[c.bins + Bin(p.s[1], c.bins)]++;
      expected[2 * c.bins + Bin(p.s[2], c.bins)]++;
      // These are the Rec. 709 luma weights.
      const float luma = 0.2126f * p.s[0] + 0.7152f * p.s[1] + 0.0722f * p.s[2];
      expected[3 * c.bins + Bin(luma, c.bins)]++;
    }
  }
  ClTestBuffer input(image.pixels);
  ClTestBuffer histogram(expected.size() * sizeof(cl_uint));
  cl_kernel kernel = program_.Kernel("scope_histogram");
  // The last argument requests 4*bins unsigned ints of local memory, one counter per plane and
  // bin.
  SetKernelArgs(kernel, input, c.width, c.height, c.stride, c.bins, histogram,
                ClLocalBytes{4 * c.bins * sizeof(cl_uint)});
  RunKernel2D(kernel, c.width, c.height);
  const std::vector<cl_uint> actual = histogram.Read<cl_uint>();
  // Luma sits on bin edges for some pixels: allow a pixel to move by one bin, never to vanish.
  for (int plane = 0; plane < 3; ++plane) {
    for (int b = 0; b < c.bins; ++b) {
      EXPECT_EQ(actual[plane * c.bins + b], expected[plane * c.bins + b]) << "plane " << plane << " bin " << b;
    }
  }
  cl_uint luma_total = 0;
  for (int b = 0; b < c.bins; ++b) {
    luma_total += actual[3 * c.bins + b];
    // Each luma bin may differ by 2 counts, because rounding in the kernel can push an edge value
    // into the neighbouring bin.
    EXPECT_NEAR(actual[3 * c.bins + b], expected[3 * c.bins + b], 2.0) << "luma bin " << b;
  }
  // The luma total must equal the pixel count, so the tolerance can never hide a dropped pixel.
  EXPECT_EQ(luma_total, static_cast<cl_uint>(c.width * c.height));
}

TEST_P(ScopeSizesTest, WaveformCountsEveryPixelInItsColumnAndLevel) {
  const ScopeCase c = GetParam();
  const Image image = MakeImage(c.width, c.height, c.stride, 11);
  // The width is divided by 3 with a minimum of 1 column: a width of 13 gives 4 columns and a
  // width of 1 gives 1.
  const int columns = std::max(1, c.width / 3);
  const int levels = c.bins;
  std::vector<cl_uint> expected(3 * levels * columns, 0);
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const cl_float4& p = image.pixels[y * c.stride + x];
      // Integer mapping from pixel to column. With width 13 and 4 columns, x 0..3 map to 0, 4..6
      // to 1, 7..9 to 2 and 10..12 to 3.
      const int column = x * columns / c.width;
      for (int ch = 0; ch < 3; ++ch) {
        // The layout is, per channel, levels rows of columns counters: (ch*levels + level)*columns
        // + column.
        expected[(ch * levels + Bin(p.s[ch], levels)) * columns + column]++;
      }
    }
  }
  ClTestBuffer input(image.pixels);
  ClTestBuffer waveform(expected.size() * sizeof(cl_uint));
  cl_kernel kernel = program_.Kernel("scope_waveform");
  SetKernelArgs(kernel, input, c.width, c.height, c.stride, columns, levels, waveform);
  RunKernel2D(kernel, c.width, c.height);
  EXPECT_EQ(waveform.Read<cl_uint>(), expected);
}

TEST_F(ScopeAnalyzerTest, EmptyBinningsAddNothing) {
  const Image image = MakeImage(5, 4, 5, 13);
  ClTestBuffer input(image.pixels);
  // Eight counters prefilled with 77, so any write by the kernel would change them.
  const std::vector<cl_uint> sentinel(8, 77u);
  ClTestBuffer histogram(sentinel);
  cl_kernel kernel = program_.Kernel("scope_histogram");
  // Uses bins = 0 with a one-uint local allocation, since OpenCL rejects a zero-size local
  // argument.
  SetKernelArgs(kernel, input, 5, 4, 5, 0, histogram, ClLocalBytes{sizeof(cl_uint)});
  RunKernel2D(kernel, 5, 4);
  EXPECT_EQ(histogram.Read<cl_uint>(), sentinel);
  ClTestBuffer waveform(sentinel);
  kernel = program_.Kernel("scope_waveform");
  // The pairs are (columns, levels): zero columns, zero levels, and both negative.
  for (const auto& [columns, levels] : {std::pair{0, 4}, std::pair{2, 0}, std::pair{-1, -1}}) {
    SetKernelArgs(kernel, input, 5, 4, 5, columns, levels, waveform);
    RunKernel2D(kernel, 5, 4);
    EXPECT_EQ(waveform.Read<cl_uint>(), sentinel) << columns << " x " << levels;
  }
}

// The column counts for these widths are 1, 4, 12 and 3. The single-bin case sends every value to
// bin 0, and 256 bins give many bins with few counts each.
INSTANTIATE_TEST_SUITE_P(OddSizes, ScopeSizesTest,
                         ::testing::Values(ScopeCase{1, 1, 1, 4}, ScopeCase{13, 7, 16, 16}, ScopeCase{37, 29, 37, 256},
                                           ScopeCase{9, 3, 11, 1}));

}  // namespace
}  // namespace varnix::test
