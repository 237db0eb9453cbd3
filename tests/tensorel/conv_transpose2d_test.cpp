/*
 * Tests ConvTranspose2d against a double-precision scatter reference over several parameterised
 * shapes. It also checks a grouped case against the same operation run ungrouped with block-zero
 * weights, pins the output-size rule, and confirms that each validation message is thrown before
 * the output buffer is touched. A numeric case flows from TransposeCase through ParamsOf into the
 * library's size functions. RunTranspose then uploads, launches and downloads, and ExpectClose
 * compares the result with ReferenceTranspose. The validation cases each break one field of a
 * shared valid baseline through a mutate callback.
 */
#include "tensorel/conv_transpose2d.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tensor_test_support.h"

namespace varnix::cuda::nn::testing {
namespace {

// One parameterised shape. The input is laid out as {N, C, H, W} and the output as {N, Co, Ho,
// Wo}, where Ho and Wo are not stored but computed from these fields by the size functions. A
// single dilation value serves both axes, and name doubles as the gtest parameter name.
struct TransposeCase {
  const char* name;
  int N, C, H, W, Co;
  int kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w, out_pad_h, out_pad_w, dilation, groups;
  bool bias;
};

// Copies the case into kernel parameters. Weight and bias are passed separately so the same
// mapping serves shape-only queries with null pointers in the test body and real launches in
// RunTranspose.
ConvTranspose2dParams ParamsOf(const TransposeCase& c, const float* weight, const float* bias) {
  ConvTranspose2dParams p;
  p.in_channels = c.C;
  p.out_channels = c.Co;
  p.kernel_h = c.kernel_h;
  p.kernel_w = c.kernel_w;
  p.stride_h = c.stride_h;
  p.stride_w = c.stride_w;
  p.pad_h = c.pad_h;
  p.pad_w = c.pad_w;
  p.output_padding_h = c.out_pad_h;
  p.output_padding_w = c.out_pad_w;
  p.dilation = c.dilation;
  p.groups = c.groups;
  p.weight = weight;
  p.bias = bias;
  return p;
}

// Scatter form, the textbook definition: every input element adds its kernel footprint to the output.
std::vector<double> ReferenceTranspose(const std::vector<float>& x, const std::vector<float>& w,
                                       const std::vector<float>& b, const TransposeCase& c, int Ho, int Wo) {
  // Per-group channel counts; the reference relies on C and Co dividing by groups, as every
  // instantiated case does. The output starts at zero because every tap is accumulated into it in
  // double.
  const int cin_g = c.C / c.groups, cout_g = c.Co / c.groups;
  std::vector<double> y(static_cast<std::size_t>(c.N) * c.Co * Ho * Wo, 0.0);
  for (int n = 0; n < c.N; ++n)
    for (int ci = 0; ci < c.C; ++ci)
      for (int iy = 0; iy < c.H; ++iy)
        for (int ix = 0; ix < c.W; ++ix)
          for (int ol = 0; ol < cout_g; ++ol)
            for (int ky = 0; ky < c.kernel_h; ++ky)
              for (int kx = 0; kx < c.kernel_w; ++kx) {
                // Input pixel iy spreads to output iy*stride - pad + ky*dilation. For stride 2,
                // pad 1, iy 0 and ky 0 that is -1, which the bounds test drops. Output padding
                // never enters this formula; it only enlarges Ho and Wo, so the extra trailing
                // rows and columns get only the taps that land there plus the bias.
                const int oy = iy * c.stride_h - c.pad_h + ky * c.dilation;
                const int ox = ix * c.stride_w - c.pad_w + kx * c.dilation;
                if (oy < 0 || oy >= Ho || ox < 0 || ox >= Wo) continue;
                // Output channel of this tap is the input channel's group times cout_g plus the
                // offset within the group. In grouped_dilated, C 4 and Co 6 with 2 groups give
                // cin_g 2 and cout_g 3, so ci 3 falls in group 1 and writes channels 3 to 5.
                const int o = (ci / cin_g) * cout_g + ol;
                // Weights are read as [C][Co/groups][kernel_h][kernel_w], the size the test body
                // draws for them.
                y[((n * c.Co + o) * Ho + oy) * Wo + ox] += double{x[((n * c.C + ci) * c.H + iy) * c.W + ix]} *
                                                           w[((ci * cout_g + ol) * c.kernel_h + ky) * c.kernel_w + kx];
              }
  if (c.bias) {
    // Flat index i divided by Ho*Wo gives n*Co + o, so the remainder modulo Co picks that output
    // channel's bias.
    for (std::size_t i = 0; i < y.size(); ++i) y[i] += b[(i / (static_cast<std::size_t>(Ho) * Wo)) % c.Co];
  }
  return y;
}

// Uploads the host vectors and allocates an uninitialised output of N*Co*Ho*Wo floats. It wraps
// both sides as contiguous NCHW tensors and copies the result back. The bias is always uploaded
// but handed to the kernel only when the case asks for it, so the no-bias path sees a null
// pointer.
std::vector<float> RunTranspose(const TransposeCase& c, const std::vector<float>& x, const std::vector<float>& w,
                                const std::vector<float>& b, int Ho, int Wo) {
  auto dx = ToDevice(x);
  auto dw = ToDevice(w);
  auto db = ToDevice(b);
  DeviceBuffer<float> dy(static_cast<uint64_t>(c.N) * c.Co * Ho * Wo);
  DeviceTensor output = DeviceTensor::Contiguous(dy.data(), {c.N, c.Co, Ho, Wo});
  ConvTranspose2d(DeviceTensor::Contiguous(dx.data(), {c.N, c.C, c.H, c.W}), output,
                  ParamsOf(c, dw.get(), c.bias ? db.get() : nullptr), nullptr, nullptr);
  return ToHost(dy);
}

class ConvTranspose2dNumericTest : public ::testing::TestWithParam<TransposeCase> {};

TEST_P(ConvTranspose2dNumericTest, MatchesScatterReference) {
  const TransposeCase c = GetParam();
  // Only the shape fields matter here because the size functions read just the params, so null
  // weight and bias suffice.
  const auto shape = ParamsOf(c, nullptr, nullptr);
  const int Ho = ConvTranspose2dOutputHeight(c.H, shape);
  const int Wo = ConvTranspose2dOutputWidth(c.W, shape);
  // Stops before RunTranspose would size its buffers from a zero or negative extent.
  ASSERT_GT(Ho, 0);
  ASSERT_GT(Wo, 0);
  // Fixed seeds make every run draw the same input, weight and bias values.
  const auto x = RandomValues(static_cast<std::size_t>(c.N) * c.C * c.H * c.W, 21);
  const auto w = RandomValues(static_cast<std::size_t>(c.C) * (c.Co / c.groups) * c.kernel_h * c.kernel_w, 22);
  const auto b = RandomValues(c.Co, 23);
  ExpectClose(RunTranspose(c, x, w, b, Ho, Wo), ReferenceTranspose(x, w, b, c, Ho, Wo));
}

// The three mosaic cases use kernel equal to stride with no padding, so each input pixel fills its
// own 2 x 2 output block and the output is exactly twice the input. stride2_pad1_outpad1 gives Ho
// = (5 - 1)*2 - 2*1 + 1*(3 - 1) + 1 + 1 = 10. grouped_dilated gives Ho 5 and Wo 14, its output
// padding of 2 staying below the width stride of 3.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvTranspose2dNumericTest,
    ::testing::Values(TransposeCase{"mosaic_fast_path", 2, 12, 3, 5, 3, 2, 2, 2, 2, 0, 0, 0, 0, 1, 3, true},
                      TransposeCase{"mosaic_without_bias", 1, 12, 4, 4, 3, 2, 2, 2, 2, 0, 0, 0, 0, 1, 3, false},
                      TransposeCase{"stride2_pad1_outpad1", 1, 3, 5, 5, 4, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, true},
                      TransposeCase{"grouped_dilated", 2, 4, 3, 4, 6, 3, 2, 1, 3, 1, 0, 0, 2, 2, 2, true},
                      TransposeCase{"mosaic_shape_ungrouped", 1, 12, 2, 3, 3, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1, true}),
    [](const ::testing::TestParamInfo<TransposeCase>& info) { return std::string(info.param.name); });

TEST(ConvTranspose2dTest, FastPathEqualsDirectKernel) {
  // The same operation through the direct kernel: groups 3 with 4 inputs per group expressed as a
  // one-group convolution whose weights are zero across groups.
  const TransposeCase fast{"", 1, 12, 4, 4, 3, 2, 2, 2, 2, 0, 0, 0, 0, 1, 3, true};
  // Same case with one group, so the weights must become a full 12 x 3 x 2 x 2 tensor, built
  // below.
  TransposeCase direct = fast;
  direct.groups = 1;
  const auto x = RandomValues(12 * 16, 31);
  const auto w = RandomValues(12 * 4, 32);
  const auto b = RandomValues(3, 33);
  // Dense weights are [12][3][2][2] with 4 taps per (ci, o) pair. Each input channel fills only
  // column ci / 4, its own group's single output channel, so channel 5 copies its taps to offset
  // (5*3 + 1)*4 = 64.
  std::vector<float> dense(12 * 3 * 4, 0.0f);
  for (int ci = 0; ci < 12; ++ci)
    for (int p = 0; p < 4; ++p) dense[(ci * 3 + ci / 4) * 4 + p] = w[ci * 4 + p];
  // With kernel and stride 2 and no padding, the 4 x 4 input gives an 8 x 8 output.
  const auto y_fast = RunTranspose(fast, x, w, b, 8, 8);
  ExpectClose(y_fast, RunTranspose(direct, x, dense, b, 8, 8), 1e-6);
  // Element (0, 1, 3, 2): source pixel (1, 1), tap 2 * 1 + 0.
  double expected = b[1];
  // Row 3 is 1*2 + 1 and column 2 is 1*2 + 0, hence the source pixel and tap. Group 1 owns input
  // channels 4 to 7, and the grouped layout has one output channel per group, so the weight index
  // is (4 + j)*4 + tap.
  for (int j = 0; j < 4; ++j) expected += double{x[(4 + j) * 16 + 1 * 4 + 1]} * w[(4 + j) * 4 + 2];
  // Flat offset of channel 1, row 3, column 2 in the 1 x 3 x 8 x 8 output.
  EXPECT_NEAR(y_fast[(1 * 8 + 3) * 8 + 2], expected, 1e-5);
}

// The accepted values fit (in - 1)*stride - 2*pad + dilation*(kernel - 1) + output_padding + 1,
// with arguments ordered input, pad, dilation, kernel, stride, output padding. For example, 4, 0,
// 1, 2, 2, 0 gives 3*2 + 1 + 1 = 8.
TEST(ConvTranspose2dTest, OutputSizeRule) {
  EXPECT_EQ(ConvTranspose2dOutputSize(5, 1, 1, 3, 2, 1), 10);
  EXPECT_EQ(ConvTranspose2dOutputSize(4, 0, 1, 2, 2, 0), 8);
  // Output padding equal to the stride is refused with -1, as are the negative or zero arguments
  // checked on the following lines.
  EXPECT_EQ(ConvTranspose2dOutputSize(4, 0, 1, 2, 2, 2), -1);
  EXPECT_EQ(ConvTranspose2dOutputSize(-1, 0, 1, 2, 2, 0), -1);
  EXPECT_EQ(ConvTranspose2dOutputSize(4, -1, 1, 2, 2, 0), -1);
  EXPECT_EQ(ConvTranspose2dOutputSize(4, 0, 0, 2, 2, 0), -1);
  EXPECT_EQ(ConvTranspose2dOutputSize(4, 0, 1, 0, 2, 0), -1);
  EXPECT_EQ(ConvTranspose2dOutputSize(4, 0, 1, 2, 0, 0), -1);
  EXPECT_EQ(ConvTranspose2dOutputSize(4, 0, 1, 2, 2, -1), -1);
  // Valid arguments whose geometry goes negative are returned as computed, here 0 - 4 + 0 + 0 + 1
  // = -3, rather than folded into -1. Callers therefore have to treat any result below 1 as
  // unusable.
  EXPECT_EQ(ConvTranspose2dOutputSize(1, 2, 1, 1, 1, 0), -3);
}

// One rejection case: mutate breaks a valid setup in one way, and message is the expected text
// after the "ConvTranspose2d: " prefix.
struct TransposeValidation {
  const char* name;
  void (*mutate)(DeviceTensor& input, DeviceTensor& output, ConvTranspose2dParams& params);
  const char* message;
};

class ConvTranspose2dValidationTest : public ::testing::TestWithParam<TransposeValidation> {};

// The baseline maps 12 input channels in 3 groups to 3 outputs with a 2 x 2 kernel at stride 2, so
// a 4 x 4 input gives 8 x 8, with no bias and all other params at their defaults.
TEST_P(ConvTranspose2dValidationTest, RefusesBeforeAnyLaunch) {
  auto x = ToDevice(std::vector<float>(12 * 16, 1.0f));
  auto w = ToDevice(std::vector<float>(12 * 4, 1.0f));
  // The output buffer holds 2*3*64 floats, enough for the largest mutated output (batch 2, or six
  // channels). It is prefilled with -7 so that any write would show.
  std::vector<float> sentinel(2 * 3 * 64, -7.0f);
  auto y = ToDevice(sentinel);
  DeviceTensor input = DeviceTensor::Contiguous(x.data(), {1, 12, 4, 4});
  DeviceTensor output = DeviceTensor::Contiguous(y.data(), {1, 3, 8, 8});
  ConvTranspose2dParams p;
  p.in_channels = 12;
  p.out_channels = 3;
  p.kernel_h = p.kernel_w = p.stride_h = p.stride_w = 2;
  p.groups = 3;
  p.weight = w.get();
  // Each mutation changes a single aspect, so the thrown text identifies which check fired.
  GetParam().mutate(input, output, p);
  EXPECT_EQ(ErrorOf([&] { ConvTranspose2d(input, output, p, nullptr, nullptr); }),
            std::string("ConvTranspose2d: ") + GetParam().message);
  // An unchanged output shows the refusal came before any kernel wrote to it.
  EXPECT_EQ(ToHost(y), sentinel);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ConvTranspose2dValidationTest,
    ::testing::Values(
        TransposeValidation{"input_rank", [](DeviceTensor& i, DeviceTensor&, ConvTranspose2dParams&) { i.rank = 2; },
                            "tensor must be rank-4 NCHW"},
        TransposeValidation{"output_null",
                            [](DeviceTensor&, DeviceTensor& o, ConvTranspose2dParams&) { o.data = nullptr; },
                            "null data pointer"},
        TransposeValidation{"output_strided",
                            [](DeviceTensor&, DeviceTensor& o, ConvTranspose2dParams&) { o.strides[2] = 9; },
                            "tensor must be contiguous NCHW"},
        TransposeValidation{"channels",
                            [](DeviceTensor&, DeviceTensor&, ConvTranspose2dParams& p) { p.in_channels = -12; },
                            "invalid channel counts"},
        TransposeValidation{"stride", [](DeviceTensor&, DeviceTensor&, ConvTranspose2dParams& p) { p.stride_w = 0; },
                            "invalid kernel/stride"},
        TransposeValidation{"padding", [](DeviceTensor&, DeviceTensor&, ConvTranspose2dParams& p) { p.pad_h = -1; },
                            "negative padding"},
        TransposeValidation{"output_padding",
                            [](DeviceTensor&, DeviceTensor&, ConvTranspose2dParams& p) { p.output_padding_w = -1; },
                            "negative output_padding"},
        TransposeValidation{"dilation", [](DeviceTensor&, DeviceTensor&, ConvTranspose2dParams& p) { p.dilation = 0; },
                            "dilation must be >= 1"},
        TransposeValidation{"groups", [](DeviceTensor&, DeviceTensor&, ConvTranspose2dParams& p) { p.groups = 0; },
                            "groups must be >= 1"},
        TransposeValidation{"divisibility",
                            [](DeviceTensor&, DeviceTensor&, ConvTranspose2dParams& p) { p.out_channels = 4; },
                            "in/out channels must be divisible by groups"},
        TransposeValidation{"weight",
                            [](DeviceTensor&, DeviceTensor&, ConvTranspose2dParams& p) { p.weight = nullptr; },
                            "null weight pointer"},
        TransposeValidation{"in_channels",
                            [](DeviceTensor&, DeviceTensor&, ConvTranspose2dParams& p) { p.in_channels = 6; },
                            "input channels mismatch params.in_channels"},
        TransposeValidation{"batch", [](DeviceTensor&, DeviceTensor& o, ConvTranspose2dParams&) { o.shape[0] = 2; },
                            "batch mismatch between input and output"},
        TransposeValidation{"out_channels",
                            [](DeviceTensor&, DeviceTensor& o, ConvTranspose2dParams& p) {
                              // Rebuilding with six channels and then declaring 3 keeps the
                              // six-channel strides. With batch 1 the leading stride is ignored by
                              // the contiguity rule, so the layout check passes and the channel
                              // check is the one that fails. The params are set to 6 outputs in 3
                              // groups so that divisibility passes.
                              o = DeviceTensor::Contiguous(o.data, {1, 6, 8, 8});
                              p.out_channels = 6;
                              p.groups = 3;
                              o.shape[1] = 3;
                            },
                            "output channels mismatch params.out_channels"},
        TransposeValidation{"output_padding_at_stride",
                            [](DeviceTensor&, DeviceTensor&, ConvTranspose2dParams& p) { p.output_padding_h = 2; },
                            "non-positive output spatial size"},
        TransposeValidation{"size_mismatch",
                            [](DeviceTensor&, DeviceTensor& o, ConvTranspose2dParams&) {
                              // A contiguous 8 x 9 output passes every other check and fails only
                              // on size, and the message names the 8 x 8 the size rule expects.
                              o = DeviceTensor::Contiguous(o.data, {1, 3, 8, 9});
                            },
                            "output spatial size mismatch (expected 8x8, got 8x9)"}),
    [](const ::testing::TestParamInfo<TransposeValidation>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnix::cuda::nn::testing
