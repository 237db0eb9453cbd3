/*
 * Checks the faldera OpenCL kernels against double-precision host loops. The kernels are a 3x3
 * convolution with bias and ReLU, built from a source file under several channel-count defines,
 * and the structural stages of a registered program: 2x2 pack, 1x1 residual, unpack-crop-concat,
 * and the fused post/output stage. Each test fills its inputs with seeded random values and
 * computes the expected tensor on the host. It then prefills the output with kSentinel, runs the
 * kernel and compares. Where the expected tensor keeps kSentinel, the kernel must not write.
 * RunKernel3D rounds the grid up to 4 x 4 groups, so work-items beyond the image exercise the
 * kernels' bounds checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "opencl/kernels/cl_test_fixture.h"

namespace varnix::test {
namespace {

// Written into every output buffer before launch. The expected tensor keeps this value wherever
// the kernel must leave memory alone.
constexpr float kSentinel = -999.0f;
const std::string kConvSource = "decoders/processor/operators/gpu/opencl_shader/faldera_conv.cl";

// A fixed seed makes every run draw the same values, so a failure reproduces.
std::vector<float> Random(size_t count, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(lo, hi);
  std::vector<float> out(count);
  for (float& v : out) v = value(rng);
  return out;
}

// Rounds each dimension up to whole 4 x 4 x 1 groups, so edge groups are partial.
void RunKernel3D(cl_kernel kernel, size_t x, size_t y, size_t z) {
  const size_t local[3] = {4, 4, 1};
  // For example, x = 9 becomes 12, so three work-items of the last group lie past the image. z is
  // not rounded because its local size is 1.
  const size_t global[3] = {(x + 3) / 4 * 4, (y + 3) / 4 * 4, z};
  cl_command_queue queue = ClTestDevice::Instance().queue();
  CheckCl(clEnqueueNDRangeKernel(queue, kernel, 3, nullptr, global, local, 0, nullptr, nullptr),
          "clEnqueueNDRangeKernel");
  // Blocks until the kernel is done, so buffers can be read straight afterwards.
  CheckCl(clFinish(queue), "clFinish");
}

void ExpectNearAll(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  int failures = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    // The tolerance is absolute while |expected| is at most 1 and relative above that.
    const float bound = tolerance * std::max(1.0f, std::fabs(expected[i]));
    // The negated <= makes a NaN result count as a failure. Every failure is counted, but only the
    // first five are printed.
    if (!(std::fabs(actual[i] - expected[i]) <= bound) && ++failures <= 5) {
      ADD_FAILURE() << "element " << i << ": " << actual[i] << " vs " << expected[i];
    }
  }
  EXPECT_EQ(failures, 0);
}

// --- 3x3 trunk convolution ---------------------------------------------------------------------------

struct ConvCase {
  const char* name;
  std::string options;
  // Compile-time block and logical channel counts; these must match the -D defines in options.
  int in_blocks, out_blocks, in_logical, out_logical;
  bool entry;       // the run-time channel count kernel
  int in_channels;  // for the entry kernel
  // n images of h x w input pixels.
  int n, h, w;
};

class FalderaConvTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(FalderaConvTest, MatchesReference) {
  const ConvCase c = GetParam();
  ClTestProgram program({kConvSource}, c.options);
  // The entry kernel takes its input channel count at run time, so its block count is in_channels
  // rounded up to whole 4-lane blocks. For example, 5 channels give 2 blocks.
  const int cin = c.entry ? c.in_channels : c.in_logical;
  const int in_blocks = c.entry ? (c.in_channels + 3) / 4 : c.in_blocks;
  const int cout = c.out_logical;
  // A valid 3x3 convolution without padding, so each side shrinks by 2.
  const int ho = c.h - 2, wo = c.w - 2;
  // Activations in blocks of 4; padding lanes of the input hold garbage that must never be read.
  std::vector<float> in = Random(static_cast<size_t>(c.n) * c.h * c.w * in_blocks * 4, 5, -1.0f, 1.0f);
  // Fills unused lanes with 1e30. If the kernel read one into its sum, the result would land far
  // outside the tolerance.
  for (size_t p = 0; p < in.size() / (in_blocks * 4); ++p) {
    for (int ch = cin; ch < in_blocks * 4; ++ch) in[p * in_blocks * 4 + ch] = 1e30f;
  }
  // OIHW weights, re-laid to [ci][ky][kx][o] with output channels padded to whole blocks.
  const std::vector<float> oihw = Random(static_cast<size_t>(cout) * cin * 9, 6, -0.3f, 0.3f);
  // Zero-filled, so weight columns for padding outputs (o >= cout) contribute nothing.
  std::vector<float> w(static_cast<size_t>(cin) * 9 * c.out_blocks * 4, 0.0f);
  // Tap t = ky * 3 + kx flattens the last two OIHW dimensions; the reference below indexes the
  // same weights with ky and kx.
  for (int o = 0; o < cout; ++o)
    for (int ci = 0; ci < cin; ++ci)
      for (int t = 0; t < 9; ++t)
        w[(static_cast<size_t>(ci) * 9 + t) * c.out_blocks * 4 + o] = oihw[(static_cast<size_t>(o) * cin + ci) * 9 + t];
  std::vector<float> bias(static_cast<size_t>(c.out_blocks) * 4, 0.0f);
  const std::vector<float> b = Random(cout, 7, -0.2f, 0.2f);
  std::copy(b.begin(), b.end(), bias.begin());
  std::fill(bias.begin() + cout, bias.end(), 5.0f);  // padding outputs stay 0 whatever the bias says

  // Zero-initialised, so padding output lanes are expected to hold 0.
  std::vector<float> expected(static_cast<size_t>(c.n) * ho * wo * c.out_blocks * 4, 0.0f);
  for (int n = 0; n < c.n; ++n)
    for (int y = 0; y < ho; ++y)
      for (int x = 0; x < wo; ++x)
        for (int o = 0; o < cout; ++o) {
          // Accumulates in double, starting from the bias. The input offset (y + ky, x + kx) walks
          // the 3x3 window, which never leaves the input because there is no padding.
          double sum = b[o];
          for (int ci = 0; ci < cin; ++ci)
            for (int ky = 0; ky < 3; ++ky)
              for (int kx = 0; kx < 3; ++kx)
                sum += static_cast<double>(oihw[((static_cast<size_t>(o) * cin + ci) * 3 + ky) * 3 + kx]) *
                       in[(((static_cast<size_t>(n) * c.h + y + ky) * c.w + x + kx) * in_blocks) * 4 + ci];
          // ReLU on the final sum; only the logical output lanes are set.
          expected[(((static_cast<size_t>(n) * ho + y) * wo + x) * c.out_blocks) * 4 + o] =
              static_cast<float>(std::max(sum, 0.0));
        }

  ClTestBuffer in_buffer(in), w_buffer(w), bias_buffer(bias);
  ClTestBuffer out_buffer(std::vector<float>(expected.size(), kSentinel));
  // Picks the kernel by whether the run-time channel count is passed; the two kernels differ only
  // in that last argument.
  cl_kernel kernel =
      program.Kernel(c.entry ? "faldera_conv3x3_nhwc4_entry_bias_relu" : "faldera_conv3x3_nhwc4_bias_relu");
  if (c.entry) {
    SetKernelArgs(kernel, in_buffer, out_buffer, w_buffer, bias_buffer, cl_int{c.h}, cl_int{c.w},
                  cl_int{c.in_channels});
  } else {
    SetKernelArgs(kernel, in_buffer, out_buffer, w_buffer, bias_buffer, cl_int{c.h}, cl_int{c.w});
  }
  // One work-item per output pixel: x spans the output width, y the output height, z the image.
  RunKernel3D(kernel, static_cast<size_t>(wo), static_cast<size_t>(ho), static_cast<size_t>(c.n));
  // 2e-5 covers float accumulation over as many as 32 * 9 = 288 products per output.
  ExpectNearAll(out_buffer.Read<float>(), expected, 2e-5f);
}

// 24 logical channels in 6 blocks fill every lane, so there is no padding.
const std::string kBayerOptions =
    "-cl-std=CL1.2 -DIN_CHANNEL_BLOCKS=6 -DOUT_CHANNEL_BLOCKS=6 -DIN_LOGICAL_CHANNELS=24 -DOUT_LOGICAL_CHANNELS=24";
const std::string kXTransOptions =
    "-cl-std=CL1.2 -DIN_CHANNEL_BLOCKS=8 -DOUT_CHANNEL_BLOCKS=8 -DIN_LOGICAL_CHANNELS=32 -DOUT_LOGICAL_CHANNELS=32";
// 6 inputs in 2 blocks and 7 outputs in 2 blocks leave 2 and 1 padding lanes, which exercises the
// masking on both sides.
const std::string kPaddedOptions =
    "-cl-std=CL1.2 -DIN_CHANNEL_BLOCKS=2 -DOUT_CHANNEL_BLOCKS=2 -DIN_LOGICAL_CHANNELS=6 -DOUT_LOGICAL_CHANNELS=7";

// Fields in order: name, options, in/out blocks, in/out logical, entry, in_channels, n, h, w. Most
// cases give output sizes that are not multiples of 4; for example, bayer_trunk yields 7 x 9.
INSTANTIATE_TEST_SUITE_P(
    Programs, FalderaConvTest,
    ::testing::Values(ConvCase{"bayer_trunk", kBayerOptions, 6, 6, 24, 24, false, 0, 1, 11, 9},
                      ConvCase{"bayer_entry_from_pack", kBayerOptions, 6, 6, 24, 24, true, 4, 1, 7, 13},
                      ConvCase{"xtrans_trunk_two_images", kXTransOptions, 8, 8, 32, 32, false, 0, 2, 9, 10},
                      ConvCase{"xtrans_entry_from_pack", kXTransOptions, 8, 8, 32, 32, true, 12, 1, 6, 7},
                      ConvCase{"padded_blocks", kPaddedOptions, 2, 2, 6, 7, false, 0, 1, 5, 3},
                      ConvCase{"padded_entry_odd_channels", kPaddedOptions, 2, 2, 6, 7, true, 5, 1, 3, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The build must throw when the channel defines are missing, and when a logical count exceeds
// blocks * 4, as with 5 channels in 1 block.
TEST(FalderaConvProgramTest, RefusesToBuildWithoutChannelCounts) {
  EXPECT_THROW(ClTestProgram({kConvSource}, "-cl-std=CL1.2"), std::runtime_error);
  EXPECT_THROW(ClTestProgram({kConvSource},
                             "-cl-std=CL1.2 -DIN_CHANNEL_BLOCKS=1 -DOUT_CHANNEL_BLOCKS=1 "
                             "-DIN_LOGICAL_CHANNELS=5 -DOUT_LOGICAL_CHANNELS=4"),
               std::runtime_error);
}

// --- structural stages -------------------------------------------------------------------------------

class FalderaStructuralTest : public ::testing::Test {
 protected:
  // Built for each test from the registry entry; every structural fixture below derives from this
  // class.
  ClTestProgram program_{RegisteredProgram{"raw_faldera_structural"}};
};

// The networks' four stages and the engine's two (tested through the engine, tests/tilegate/opencl).
TEST_F(FalderaStructuralTest, DefinesTheNetworksAndTheEnginesStages) {
  // Compared for exact equality, so an extra or a missing kernel fails.
  EXPECT_EQ(program_.KernelNames(),
            (std::vector<std::string>{"faldera_fused_post_output_nhwc_to_hwc", "faldera_pack2x2_nchw_nhwc4",
                                      "faldera_pack_cfa_planes", "faldera_pow_signed", "faldera_residual1x1_nhwc",
                                      "faldera_unpack_crop_concat_nhwc"}));
}

struct PackCase {
  // p output channels from an n x 3 x h x w NCHW input.
  int p, n, h, w;
};

class FalderaPackTest : public FalderaStructuralTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(FalderaPackTest, MatchesReference) {
  const PackCase c = GetParam();
  // The output is half size rounded down, so odd inputs drop the last row or column; for example,
  // 11 x 9 gives 5 x 4.
  const int blocks = (c.p + 3) / 4, h = c.h / 2, w = c.w / 2;
  const std::vector<float> in = Random(static_cast<size_t>(c.n) * 3 * c.h * c.w, 11);
  // Weights are laid out as [o][ch][ky][kx], 12 per output: 3 channels times a 2 x 2 window.
  const std::vector<float> weight = Random(static_cast<size_t>(c.p) * 12, 12);
  // Lanes past p stay zero; for example, p = 6 fills 2 blocks and leaves 2 zero lanes.
  std::vector<float> expected(static_cast<size_t>(c.n) * h * w * blocks * 4, 0.0f);
  for (int n = 0; n < c.n; ++n)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int o = 0; o < c.p; ++o) {
          double sum = 0;
          for (int ch = 0; ch < 3; ++ch)
            for (int ky = 0; ky < 2; ++ky)
              for (int kx = 0; kx < 2; ++kx)
                sum += static_cast<double>(weight[((o * 3 + ch) * 2 + ky) * 2 + kx]) *
                       in[((static_cast<size_t>(n) * 3 + ch) * c.h + 2 * y + ky) * c.w + 2 * x + kx];
          // In NHWC4, lane o sits at offset o from the pixel's first block, because the blocks are
          // contiguous 4-lane groups.
          expected[(((static_cast<size_t>(n) * h + y) * w + x) * blocks) * 4 + o] = static_cast<float>(sum);
        }
  ClTestBuffer in_buffer(in), w_buffer(weight), out(std::vector<float>(expected.size(), kSentinel));
  cl_kernel kernel = program_.Kernel("faldera_pack2x2_nchw_nhwc4");
  // Argument order must follow the kernel signature exactly: input, its size, output, weights,
  // channel count.
  SetKernelArgs(kernel, in_buffer, cl_int{c.h}, cl_int{c.w}, out, w_buffer, cl_int{c.p});
  RunKernel3D(kernel, static_cast<size_t>(w), static_cast<size_t>(h), static_cast<size_t>(c.n));
  ExpectNearAll(out.Read<float>(), expected, 1e-5f);
}

// The shapes cover a batch of 2, p values that do and do not fill whole blocks, and an odd 11 x 9
// input.
INSTANTIATE_TEST_SUITE_P(Shapes, FalderaPackTest,
                         ::testing::Values(PackCase{4, 1, 10, 14}, PackCase{12, 2, 6, 18}, PackCase{6, 1, 11, 9}));

class FalderaResidualTest : public FalderaStructuralTest, public ::testing::WithParamInterface<int> {};

TEST_P(FalderaResidualTest, MatchesReference) {
  // C input channels per pixel, mapped to 12 outputs.
  const int C = GetParam();
  // 17 pixels, one more than the 16 passed to RunKernel1D.
  const int pixels = 17;
  const std::vector<float> features = Random(static_cast<size_t>(pixels) * C, 21);
  const std::vector<float> weight = Random(static_cast<size_t>(12) * C, 22);  // OIHW 12 x C
  const std::vector<float> bias = Random(12, 23);
  // The kernel weights are transposed to [c][o], so the 12 outputs for one input channel are
  // contiguous. The reference still reads the OIHW layout.
  std::vector<float> weight_t(weight.size());
  for (int c = 0; c < C; ++c)
    for (int o = 0; o < 12; ++o) weight_t[static_cast<size_t>(c) * 12 + o] = weight[static_cast<size_t>(o) * C + c];
  std::vector<float> expected(static_cast<size_t>(pixels) * 12);
  for (int p = 0; p < pixels; ++p)
    for (int o = 0; o < 12; ++o) {
      double sum = bias[o];
      for (int c = 0; c < C; ++c)
        sum += static_cast<double>(features[static_cast<size_t>(p) * C + c]) * weight[static_cast<size_t>(o) * C + c];
      expected[static_cast<size_t>(p) * 12 + o] = static_cast<float>(sum);
    }
  ClTestBuffer f(features), wt(weight_t), b(bias), out(std::vector<float>(expected.size(), kSentinel));
  cl_kernel kernel = program_.Kernel("faldera_residual1x1_nhwc");
  SetKernelArgs(kernel, f, out, wt, b, cl_int{pixels}, cl_int{C});
  RunKernel1D(kernel, static_cast<size_t>(pixels), 16);
  ExpectNearAll(out.Read<float>(), expected, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(Widths, FalderaResidualTest, ::testing::Values(24, 32));

struct UnpackCase {
  // Each image is hs x ws in three planes. The residual grid is h x w cells, and each cell covers
  // 2 x 2 output pixels.
  int n, hs, ws, h, w;
};

class FalderaUnpackTest : public FalderaStructuralTest, public ::testing::WithParamInterface<UnpackCase> {};

TEST_P(FalderaUnpackTest, GathersCroppedInputAndResidualCells) {
  const UnpackCase c = GetParam();
  const std::vector<float> in3 = Random(static_cast<size_t>(c.n) * 3 * c.hs * c.ws, 31);
  const std::vector<float> res = Random(static_cast<size_t>(c.n) * c.h * c.w * 12, 32);
  // The output is 2h x 2w, cropped from the centre of the input; for example, hs = 10 and h = 3
  // give H2 = 6 and oy = 2.
  const int H2 = 2 * c.h, W2 = 2 * c.w, oy = (c.hs - H2) / 2, ox = (c.ws - W2) / 2;
  std::vector<float> expected(static_cast<size_t>(c.n) * H2 * W2 * 6);
  for (int n = 0; n < c.n; ++n)
    for (int y = 0; y < H2; ++y)
      for (int x = 0; x < W2; ++x)
        for (int k = 0; k < 3; ++k) {
          const size_t p = (static_cast<size_t>(n) * H2 + y) * W2 + x;
          // The first three lanes copy the cropped input, turning planar data into interleaved
          // data.
          expected[p * 6 + k] = in3[((static_cast<size_t>(n) * 3 + k) * c.hs + oy + y) * c.ws + ox + x];
          // Residual lanes: cell (y / 2, x / 2) holds 12 values as [k][dy][dx]. For example, k = 1
          // at odd y and even x reads lane 4 + 2 = 6.
          expected[p * 6 + 3 + k] =
              res[((static_cast<size_t>(n) * c.h + y / 2) * c.w + x / 2) * 12 + 4 * k + 2 * (y % 2) + x % 2];
        }
  ClTestBuffer a(in3), r(res), out(std::vector<float>(expected.size(), kSentinel));
  cl_kernel kernel = program_.Kernel("faldera_unpack_crop_concat_nhwc");
  SetKernelArgs(kernel, a, cl_int{c.hs}, cl_int{c.ws}, r, cl_int{c.h}, cl_int{c.w}, out);
  RunKernel3D(kernel, static_cast<size_t>(W2), static_cast<size_t>(H2), static_cast<size_t>(c.n));
  // Exact equality, because the kernel only moves data and does no arithmetic.
  EXPECT_EQ(out.Read<float>(), expected);
}

// {1, 2, 2, 1, 1} uses the whole input with no margin; the last case crops a 2-pixel margin on
// every side of a 10 x 8 input.
INSTANTIATE_TEST_SUITE_P(Shapes, FalderaUnpackTest,
                         ::testing::Values(UnpackCase{1, 2, 2, 1, 1}, UnpackCase{1, 6, 6, 3, 3},
                                           UnpackCase{2, 10, 8, 3, 2}));

struct PostCase {
  // P hidden channels and an H x W input with 6 channels. The output is out_h x out_w pixels,
  // written into rows of pitch floats with pitch_pad spare floats at the end of each row.
  int P, H, W, out_h, out_w, pitch_pad;
  bool gamma;
};

class FalderaPostTest : public FalderaStructuralTest, public ::testing::WithParamInterface<PostCase> {};

TEST_P(FalderaPostTest, MatchesReferenceAndKeepsRowPadding) {
  const PostCase c = GetParam();
  const std::vector<float> in6 = Random(static_cast<size_t>(c.H) * c.W * 6, 41);
  const std::vector<float> post_w = Random(static_cast<size_t>(c.P) * 54, 42, -0.3f, 0.3f);
  const std::vector<float> post_b = Random(c.P, 43, -0.1f, 0.2f);
  const std::vector<float> out_w = Random(static_cast<size_t>(c.P) * 3, 44, -0.5f, 0.5f);  // [j][k]
  const std::vector<float> out_b = Random(3, 45, -0.2f, 0.2f);
  // Three floats per pixel, plus padding that must keep kSentinel.
  const int pitch = c.out_w * 3 + c.pitch_pad;
  // Centre crop of the (H - 2) x (W - 2) valid 3x3 result; for example, H = 13 and out_h = 7 give
  // oy = 2.
  const int oy = (c.H - c.out_h - 2) / 2, ox = (c.W - c.out_w - 2) / 2;
  // Prefilled with kSentinel so the row padding is expected to stay unchanged.
  std::vector<float> expected(static_cast<size_t>(pitch) * c.out_h, kSentinel);
  for (int r = 0; r < c.out_h; ++r)
    for (int q = 0; q < c.out_w; ++q) {
      // The output layer starts from its bias and adds each hidden unit's ReLU times its [j][k]
      // weight.
      double v[3] = {out_b[0], out_b[1], out_b[2]};
      for (int j = 0; j < c.P; ++j) {
        double s = 0;
        for (int ci = 0; ci < 6; ++ci)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx)
              s += static_cast<double>(in6[((static_cast<size_t>(oy + r + ky)) * c.W + ox + q + kx) * 6 + ci]) *
                   post_w[((static_cast<size_t>(j) * 6 + ci) * 3 + ky) * 3 + kx];
        // ReLU of hidden unit j.
        const double hj = std::max(s + post_b[j], 0.0);
        for (int k = 0; k < 3; ++k) v[k] += hj * out_w[static_cast<size_t>(j) * 3 + k];
      }
      for (int k = 0; k < 3; ++k) {
        // Gamma raises |v| to the power 2.2 and restores the sign. Zero is skipped, so it stays 0.
        if (c.gamma && v[k] != 0.0) v[k] = std::copysign(std::pow(std::fabs(v[k]), 2.2), v[k]);
        expected[static_cast<size_t>(r) * pitch + q * 3 + k] = static_cast<float>(v[k]);
      }
    }
  ClTestBuffer a(in6), pw(post_w), pb(post_b), ow(out_w), ob(out_b);
  ClTestBuffer dst(std::vector<float>(expected.size(), kSentinel));
  cl_kernel kernel = program_.Kernel("faldera_fused_post_output_nhwc_to_hwc");
  SetKernelArgs(kernel, a, cl_int{c.H}, cl_int{c.W}, dst, cl_int{pitch}, cl_int{c.out_h}, cl_int{c.out_w}, cl_int{c.P},
                pw, pb, ow, ob, cl_int{c.gamma ? 1 : 0});
  RunKernel2D(kernel, static_cast<size_t>(c.out_w), static_cast<size_t>(c.out_h));
  // The tolerance is looser here because two stacked layers and the power add error.
  ExpectNearAll(dst.Read<float>(), expected, 1e-4f);
}

// {32, 3, 3, 1, 1, 3, false} is the smallest geometry: one output pixel from a 3 x 3 input, with
// crop offset 0.
INSTANTIATE_TEST_SUITE_P(Shapes, FalderaPostTest,
                         ::testing::Values(PostCase{24, 13, 11, 7, 5, 2, false}, PostCase{32, 12, 12, 10, 10, 0, true},
                                           PostCase{24, 9, 21, 5, 19, 1, true}, PostCase{32, 3, 3, 1, 1, 3, false}));

TEST_F(FalderaStructuralTest, GeometriesWithoutCentredCropWriteNothing) {
  // A 2 x 2 residual cell block needs at least a 4 x 4 input.
  const std::vector<float> in3(3 * 3 * 4, 1.0f), res(2 * 2 * 12, 1.0f);
  ClTestBuffer a(in3), r(res), out6(std::vector<float>(4 * 4 * 6, kSentinel));
  cl_kernel unpack = program_.Kernel("faldera_unpack_crop_concat_nhwc");
  SetKernelArgs(unpack, a, cl_int{3}, cl_int{4}, r, cl_int{2}, cl_int{2}, out6);
  RunKernel3D(unpack, 4, 4, 1);
  EXPECT_EQ(out6.Read<float>(), std::vector<float>(4 * 4 * 6, kSentinel));

  // A 4 x 4 output from a 5 x 5 tensor exceeds its 3 x 3 valid convolution.
  const std::vector<float> in6(5 * 5 * 6, 1.0f), post_w(54, 0.1f), post_b(1, 0.0f), out_w(3, 1.0f), out_b(3, 0.0f);
  // Output pitch 12 is 4 pixels times 3 floats.
  ClTestBuffer t(in6), pw(post_w), pb(post_b), ow(out_w), ob(out_b), dst(std::vector<float>(4 * 12, kSentinel));
  cl_kernel post = program_.Kernel("faldera_fused_post_output_nhwc_to_hwc");
  SetKernelArgs(post, t, cl_int{5}, cl_int{5}, dst, cl_int{12}, cl_int{4}, cl_int{4}, cl_int{1}, pw, pb, ow, ob,
                cl_int{0});
  RunKernel2D(post, 4, 4);
  EXPECT_EQ(dst.Read<float>(), std::vector<float>(4 * 12, kSentinel));
}

TEST_F(FalderaStructuralTest, GammaKeepsSignAndZero) {
  // One pixel whose outputs are exactly the output biases: the hidden layer is ReLU(-1) = 0.
  const std::vector<float> in6(3 * 3 * 6, 0.0f);
  // With zero inputs and out_w of 1, v equals out_b. Gamma then gives -(0.5^2.2) ≈ -0.21764, 0,
  // and 2^2.2 ≈ 4.5948.
  const std::vector<float> post_w(54, 0.0f), post_b(1, -1.0f), out_w(3, 1.0f), out_b = {-0.5f, 0.0f, 2.0f};
  ClTestBuffer a(in6), pw(post_w), pb(post_b), ow(out_w), ob(out_b), dst(std::vector<float>(3, kSentinel));
  cl_kernel kernel = program_.Kernel("faldera_fused_post_output_nhwc_to_hwc");
  SetKernelArgs(kernel, a, cl_int{3}, cl_int{3}, dst, cl_int{3}, cl_int{1}, cl_int{1}, cl_int{1}, pw, pb, ow, ob,
                cl_int{1});
  RunKernel2D(kernel, 1, 1);
  const std::vector<float> out = dst.Read<float>();
  EXPECT_NEAR(out[0], -0.21764f, 1e-4f);
  // Zero must come out exactly 0, not NaN.
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_NEAR(out[2], 4.5948f, 1e-3f);
}

}  // namespace
}  // namespace varnix::test
