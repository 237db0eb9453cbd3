/*
 * Tests the NCHW Conv2d and Conv2dBiasRelu entry points. Parameterized shapes compare the device
 * output with a double-precision cross-correlation. Dispatch tests tell the kernel paths apart,
 * either by how their results agree or by the kernel name in a launch failure. Validation cases
 * each spoil one input and expect a named error with the output left untouched, and the remaining
 * tests pin down the output size rule and the 3x3 kernel info query. ParamsOf turns a ConvCase
 * into Conv2dParams, and RunNchw copies the data to the device, picks the entry point from the
 * relu flag and copies the result back.
 */
#include "tensorel/conv2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor_test_support.h"

namespace varnix::cuda::nn::testing {
namespace {

// One shape: batch N, input channels C, an H x W input, Co output channels, then kernel, stride
// and padding per axis and one dilation shared by both axes; bias and relu choose the bias pointer
// and the entry point.
struct ConvCase {
  const char* name;
  int N, C, H, W, Co;
  int kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w, dilation;
  bool bias, relu;
};

// Direct double-precision cross-correlation with zero padding.
std::vector<double> ReferenceConv(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b,
                                  const ConvCase& c, int Ho, int Wo) {
  std::vector<double> y(static_cast<std::size_t>(c.N) * c.Co * Ho * Wo);
  for (int n = 0; n < c.N; ++n)
    for (int o = 0; o < c.Co; ++o)
      for (int oy = 0; oy < Ho; ++oy)
        for (int ox = 0; ox < Wo; ++ox) {
          double sum = c.bias ? b[o] : 0.0;
          for (int ci = 0; ci < c.C; ++ci)
            for (int ky = 0; ky < c.kernel_h; ++ky)
              for (int kx = 0; kx < c.kernel_w; ++kx) {
                // This is the input row for output row oy and kernel row ky; for
                // general_strided_dilated (stride 2, pad 2, dilation 2), oy=1 and ky=3 read row 2
                // - 2 + 6 = 6.
                const int iy = oy * c.stride_h - c.pad_h + ky * c.dilation;
                const int ix = ox * c.stride_w - c.pad_w + kx * c.dilation;
                // Taps that fall in the padding add nothing, which is what zero padding means.
                if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) continue;
                sum += double{x[((n * c.C + ci) * c.H + iy) * c.W + ix]} *
                       w[((o * c.C + ci) * c.kernel_h + ky) * c.kernel_w + kx];
              }
          // ReLU clamps at zero only when the case asks for it.
          y[((n * c.Co + o) * Ho + oy) * Wo + ox] = c.relu ? std::max(sum, 0.0) : sum;
        }
  return y;
}

// Fields not in ConvCase, groups among them, keep their Conv2dParams defaults.
Conv2dParams ParamsOf(const ConvCase& c, const float* weight, const float* bias) {
  Conv2dParams p;
  p.in_channels = c.C;
  p.out_channels = c.Co;
  p.kernel_h = c.kernel_h;
  p.kernel_w = c.kernel_w;
  p.stride_h = c.stride_h;
  p.stride_w = c.stride_w;
  p.pad_h = c.pad_h;
  p.pad_w = c.pad_w;
  p.dilation = c.dilation;
  p.weight = weight;
  p.bias = bias;
  return p;
}

// Runs the NCHW entry point on device copies and returns the output.
std::vector<float> RunNchw(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w,
                           const std::vector<float>& b, int Ho, int Wo) {
  auto dx = ToDevice(x);
  auto dw = ToDevice(w);
  auto db = ToDevice(b);
  DeviceBuffer<float> dy(static_cast<uint64_t>(c.N) * c.Co * Ho * Wo);
  const DeviceTensor input = DeviceTensor::Contiguous(dx.data(), {c.N, c.C, c.H, c.W});
  DeviceTensor output = DeviceTensor::Contiguous(dy.data(), {c.N, c.Co, Ho, Wo});
  // Without bias the entry point gets a null bias pointer, even though b is still copied to the
  // device.
  const Conv2dParams params = ParamsOf(c, dw.get(), c.bias ? db.get() : nullptr);
  if (c.relu) {
    Conv2dBiasRelu(input, output, params, nullptr, nullptr);
  } else {
    Conv2d(input, output, params, nullptr, nullptr);
  }
  return ToHost(dy);
}

class Conv2dNumericTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(Conv2dNumericTest, MatchesDoublePrecisionReference) {
  const ConvCase c = GetParam();
  // Weight and bias are null here because these params only serve the size functions.
  Conv2dParams shape = ParamsOf(c, nullptr, nullptr);
  const int Ho = Conv2dOutputHeight(c.H, shape);
  const int Wo = Conv2dOutputWidth(c.W, shape);
  // A case whose shape gives no output is itself broken, so the test stops instead of comparing
  // empty results.
  ASSERT_GT(Ho, 0);
  ASSERT_GT(Wo, 0);
  // Seeds 1, 2 and 3 give input, weights and bias different values.
  const auto x = RandomValues(static_cast<std::size_t>(c.N) * c.C * c.H * c.W, 1);
  const auto w = RandomValues(static_cast<std::size_t>(c.Co) * c.C * c.kernel_h * c.kernel_w, 2);
  const auto b = RandomValues(c.Co, 3);
  ExpectClose(RunNchw(c, x, w, b, Ho, Wo), ReferenceConv(x, w, b, c, Ho, Wo));
}

// Odd sizes throughout, so every tiled kernel runs partial tiles in pixels, channels and chunks.
INSTANTIATE_TEST_SUITE_P(
    ShapeClasses, Conv2dNumericTest,
    ::testing::Values(ConvCase{"pointwise_small_cout_3", 2, 24, 5, 7, 3, 1, 1, 1, 1, 0, 0, 1, true, false},
                      ConvCase{"pointwise_small_cout_12", 1, 32, 3, 11, 12, 1, 1, 1, 1, 0, 0, 1, true, true},
                      ConvCase{"pointwise_tiled", 2, 24, 5, 7, 4, 1, 1, 1, 1, 0, 0, 1, true, true},
                      ConvCase{"pointwise_tiled_partial", 3, 5, 6, 11, 9, 1, 1, 1, 1, 0, 0, 1, false, false},
                      ConvCase{"stride2x2", 2, 5, 9, 7, 3, 2, 2, 2, 2, 0, 0, 1, true, true},
                      ConvCase{"tiled3x3_cout8", 1, 3, 11, 19, 5, 3, 3, 1, 1, 0, 0, 1, true, false},
                      ConvCase{"tiled3x3_cout16", 2, 9, 10, 18, 20, 3, 3, 1, 1, 0, 0, 1, true, true},
                      ConvCase{"tiled3x3_cout24", 1, 8, 12, 20, 24, 3, 3, 1, 1, 0, 0, 1, false, true},
                      ConvCase{"tiled3x3_cout32", 2, 11, 9, 17, 40, 3, 3, 1, 1, 0, 0, 1, true, false},
                      ConvCase{"general_padded3x3", 2, 4, 7, 9, 6, 3, 3, 1, 1, 1, 1, 1, true, true},
                      ConvCase{"general_strided_dilated", 1, 3, 13, 10, 5, 5, 3, 2, 1, 2, 1, 2, true, false},
                      ConvCase{"general_1x1_strided", 1, 6, 7, 7, 2, 1, 1, 2, 3, 0, 0, 1, false, false}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return std::string(info.param.name); });

// Both runs share x, w and b; the 3-channel run reads only the first 3 * 24 weights and 3 biases,
// which in OIHW order are exactly those of output channels 0 to 2 in the 4-channel run.
TEST(Conv2dDispatchTest, BothPointwisePathsAgree) {
  // 24 -> 3 takes the small-output kernel, 24 -> 4 the tiled one; the first three outputs of the
  // second must equal the first when its weights and bias extend those of the first.
  const ConvCase small{"", 2, 24, 6, 5, 3, 1, 1, 1, 1, 0, 0, 1, true, false};
  ConvCase tiled = small;
  tiled.Co = 4;
  const auto x = RandomValues(2 * 24 * 6 * 5, 4);
  auto w = RandomValues(4 * 24, 5);
  auto b = RandomValues(4, 6);
  // A 1x1 stride-1 kernel keeps the 6x5 size.
  const auto y3 = RunNchw(small, x, w, b, 6, 5);
  const auto y4 = RunNchw(tiled, x, w, b, 6, 5);
  std::vector<float> first_three;
  for (int n = 0; n < 2; ++n) {
    // Per image, y4 holds 4 channels of 30 pixels, and its first 90 values are channels 0 to 2;
    // image 1 therefore contributes y4[120..210).
    first_three.insert(first_three.end(), y4.begin() + n * 4 * 30, y4.begin() + n * 4 * 30 + 3 * 30);
  }
  // The two kernels may sum in a different order, so equality is only required within 1e-5.
  ExpectClose(y3, first_three, 1e-5);
}

// A grid dimension beyond 65535 makes a launch fail with the kernel's name, which shows the dispatch.
TEST(Conv2dDispatchTest, LaunchFailureNamesTheDispatchedKernel) {
  // A 3x3 image under a 3x3 kernel gives one output pixel, so the batch count alone drives the
  // grid.
  const int N = 40000;
  auto x = ToDevice(std::vector<float>(static_cast<std::size_t>(N) * 9, 1.0f));
  auto w = ToDevice(std::vector<float>(20 * 9, 1.0f));
  DeviceBuffer<float> y(static_cast<uint64_t>(N) * 20);
  Conv2dParams p;
  p.in_channels = 1;
  p.out_channels = 20;
  p.kernel_h = p.kernel_w = 3;
  p.weight = w.get();
  const DeviceTensor input = DeviceTensor::Contiguous(x.data(), {N, 1, 3, 3});
  DeviceTensor output = DeviceTensor::Contiguous(y.data(), {N, 20, 1, 1});
  // 20 output channels take the 16-channel tile, two tiles per image: grid.z = 80000.
  EXPECT_EQ(ErrorOf([&] { Conv2d(input, output, p, nullptr, nullptr); }),
            "Conv2d3x3s1TiledKernel launch: invalid configuration argument");

  // The pointwise tiled kernel puts the images in grid.z; the small-output kernel is a grid-stride loop.
  auto x1 = ToDevice(std::vector<float>(static_cast<std::size_t>(70000) * 24, 0.5f));
  auto w1 = ToDevice(std::vector<float>(4 * 24, 0.25f));
  // The buffer is sized for 4 channels; the 3-channel run below reuses it and reads back only its
  // first 70000 * 3 values.
  DeviceBuffer<float> y1(70000 * 4);
  Conv2dParams q;
  q.in_channels = 24;
  q.weight = w1.get();
  const DeviceTensor in1 = DeviceTensor::Contiguous(x1.data(), {70000, 24, 1, 1});
  q.out_channels = 4;
  DeviceTensor out4 = DeviceTensor::Contiguous(y1.data(), {70000, 4, 1, 1});
  // Four output channels select the tiled pointwise kernel, whose 70000 images in grid.z exceed
  // 65535.
  EXPECT_EQ(ErrorOf([&] { Conv2d(in1, out4, q, nullptr, nullptr); }),
            "Conv2d1x1TiledKernel launch: invalid configuration argument");
  q.out_channels = 3;
  DeviceTensor out3 = DeviceTensor::Contiguous(y1.data(), {70000, 3, 1, 1});
  // Three output channels take the grid-stride kernel, which launches despite the batch; each
  // output sums 24 products of 0.5 * 0.25, giving 3.0 with no bias.
  Conv2d(in1, out3, q, nullptr, nullptr);
  const auto result = ToHost(y1.get(), 70000 * 3);
  EXPECT_TRUE(std::all_of(result.begin(), result.end(), [](float v) { return v == 3.0f; }));
}

// Names a single defect: mutate spoils one field of an otherwise valid setup, and message is the
// expected text after the "Conv2d: " prefix.
struct ValidationCase {
  const char* name;
  void (*mutate)(DeviceTensor& input, DeviceTensor& output, Conv2dParams& params);
  const char* message;
};

class Conv2dValidationTest : public ::testing::TestWithParam<ValidationCase> {};

// The output starts filled with -7, so finding it unchanged after the error shows nothing was
// launched or written.
TEST_P(Conv2dValidationTest, RefusesBeforeAnyLaunch) {
  auto x = ToDevice(std::vector<float>(2 * 5 * 5, 1.0f));
  auto w = ToDevice(std::vector<float>(3 * 2 * 9, 1.0f));
  // The sentinel holds 150 values, more than the 27 the 1x3x3x3 output needs, so a write anywhere
  // in the buffer would show.
  std::vector<float> sentinel(2 * 3 * 5 * 5, -7.0f);
  auto y = ToDevice(sentinel);
  DeviceTensor input = DeviceTensor::Contiguous(x.data(), {1, 2, 5, 5});
  // A 5x5 input under a 3x3 kernel gives 3x3, so the base setup is valid before any mutation.
  DeviceTensor output = DeviceTensor::Contiguous(y.data(), {1, 3, 3, 3});
  Conv2dParams p;
  p.in_channels = 2;
  p.out_channels = 3;
  p.kernel_h = p.kernel_w = 3;
  p.weight = w.get();
  GetParam().mutate(input, output, p);
  EXPECT_EQ(ErrorOf([&] { Conv2d(input, output, p, nullptr, nullptr); }), std::string("Conv2d: ") + GetParam().message);
  EXPECT_EQ(ToHost(y), sentinel);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Conv2dValidationTest,
    ::testing::Values(
        ValidationCase{"input_rank", [](DeviceTensor& i, DeviceTensor&, Conv2dParams&) { i.rank = 3; },
                       "tensor must be rank-4 NCHW"},
        ValidationCase{"input_null", [](DeviceTensor& i, DeviceTensor&, Conv2dParams&) { i.data = nullptr; },
                       "null data pointer"},
        ValidationCase{"input_strided", [](DeviceTensor& i, DeviceTensor&, Conv2dParams&) { i.strides[3] = 2; },
                       "tensor must be contiguous NCHW"},
        ValidationCase{"output_rank", [](DeviceTensor&, DeviceTensor& o, Conv2dParams&) { o.rank = 5; },
                       "tensor must be rank-4 NCHW"},
        ValidationCase{"output_null", [](DeviceTensor&, DeviceTensor& o, Conv2dParams&) { o.data = nullptr; },
                       "null data pointer"},
        ValidationCase{"channels", [](DeviceTensor&, DeviceTensor&, Conv2dParams& p) { p.out_channels = 0; },
                       "invalid channel counts"},
        ValidationCase{"kernel", [](DeviceTensor&, DeviceTensor&, Conv2dParams& p) { p.kernel_w = 0; },
                       "invalid kernel/stride"},
        ValidationCase{"stride", [](DeviceTensor&, DeviceTensor&, Conv2dParams& p) { p.stride_h = -1; },
                       "invalid kernel/stride"},
        ValidationCase{"padding", [](DeviceTensor&, DeviceTensor&, Conv2dParams& p) { p.pad_w = -1; },
                       "negative padding"},
        ValidationCase{"dilation", [](DeviceTensor&, DeviceTensor&, Conv2dParams& p) { p.dilation = 0; },
                       "dilation must be >= 1"},
        ValidationCase{"groups", [](DeviceTensor&, DeviceTensor&, Conv2dParams& p) { p.groups = 2; },
                       "groups != 1 not supported in Phase 2 (use Phase 3 for grouped ConvTranspose)"},
        ValidationCase{"weight", [](DeviceTensor&, DeviceTensor&, Conv2dParams& p) { p.weight = nullptr; },
                       "null weight pointer"},
        ValidationCase{"in_channels", [](DeviceTensor&, DeviceTensor&, Conv2dParams& p) { p.in_channels = 3; },
                       "input channels mismatch params.in_channels"},
        ValidationCase{"batch", [](DeviceTensor&, DeviceTensor& o, Conv2dParams&) { o.shape[0] = 2; },
                       "batch mismatch between input and output"},
        ValidationCase{"out_channels",
                       [](DeviceTensor&, DeviceTensor& o, Conv2dParams&) {
                         // Two channels of 3x3 make an image 18 values long; setting strides[0] to
                         // match keeps the output contiguous, so only the channel count is wrong.
                         o.shape[1] = 2;
                         o.strides[0] = 18;
                       },
                       "output channels mismatch params.out_channels"},
        ValidationCase{"too_small",
                       [](DeviceTensor& i, DeviceTensor&, Conv2dParams& p) {
                         // A 1x1 input with kernel and stride 2 gives floor((1 - 1 - 1) / 2) + 1 =
                         // 0 output rows.
                         i = DeviceTensor::Contiguous(i.data, {1, 2, 1, 1});
                         p.kernel_h = p.kernel_w = p.stride_h = p.stride_w = 2;
                       },
                       "non-positive output spatial size"},
        ValidationCase{"size_mismatch",
                       [](DeviceTensor& i, DeviceTensor& o, Conv2dParams& p) {
                         // With a 1x1 kernel a 4x4 input yields 4x4, which the 5x5 output does not
                         // match.
                         i = DeviceTensor::Contiguous(i.data, {1, 2, 4, 4});
                         o = DeviceTensor::Contiguous(o.data, {1, 3, 5, 5});
                         p.kernel_h = p.kernel_w = 1;
                       },
                       "output spatial size mismatch (expected 4x4, got 5x5)"}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.name); });

// The message prefix follows the entry point that was called, here Conv2dBiasRelu instead of
// Conv2d.
TEST(Conv2dValidationTest, BiasReluUsesItsOwnName) {
  // A default DeviceTensor fails the rank check, as the expected message shows.
  DeviceTensor none;
  Conv2dParams p;
  EXPECT_EQ(ErrorOf([&] { Conv2dBiasRelu(none, none, p, nullptr, nullptr); }),
            "Conv2dBiasRelu: tensor must be rank-4 NCHW");
}

// The expected sizes follow floor((input + 2 * padding - dilation * (kernel - 1) - 1) / stride) +
// 1, with -1 for negative padding or for a non-positive dilation, kernel or stride; for example
// 13, 2, 2, 5, 2 gives floor(8 / 2) + 1 = 5.
TEST(Conv2dOutputSizeTest, FollowsTheFloorRule) {
  struct Case {
    int input, padding, dilation, kernel, stride, expected;
  };
  // Results are not clamped at zero and the division floors: 1, 0, 1, 2, 2 gives floor(-1 / 2) + 1
  // = 0 where truncating division would give 1, and 2, 0, 1, 5, 2 gives -1.
  for (const Case& c :
       {Case{5, 0, 1, 3, 1, 3}, Case{5, 1, 1, 3, 1, 5}, Case{9, 0, 1, 2, 2, 4}, Case{1, 0, 1, 2, 2, 0},
        Case{2, 0, 1, 5, 2, -1}, Case{13, 2, 2, 5, 2, 5}, Case{0, 0, 1, 1, 1, 0}, Case{-1, 0, 1, 1, 1, -1},
        Case{4, -1, 1, 1, 1, -1}, Case{4, 0, 0, 1, 1, -1}, Case{4, 0, 1, 0, 1, -1}, Case{4, 0, 1, 1, 0, -1}}) {
    EXPECT_EQ(Conv2dOutputSize(c.input, c.padding, c.dilation, c.kernel, c.stride), c.expected)
        << c.input << " " << c.padding << " " << c.dilation << " " << c.kernel << " " << c.stride;
  }
  Conv2dParams p;
  p.kernel_h = 3;
  p.kernel_w = 1;
  p.stride_w = 2;
  p.pad_h = 1;
  // With the other fields at their defaults, a height-3 kernel with pad 1 keeps 6 rows, and a
  // width-1 kernel with stride 2 turns 7 columns into floor(6 / 2) + 1 = 4.
  EXPECT_EQ(Conv2dOutputHeight(6, p), 6);
  EXPECT_EQ(Conv2dOutputWidth(7, p), 4);
}

// The dispatched tile follows the output channel count: 40 and 32 use the 32-channel tile, 24 the
// 24-channel one, 20 and 16 the 16-channel one, and 15 and 1 the 8-channel one, each with a fixed
// shared-memory size for 4 input channels.
TEST(Conv2d3x3KernelInfoTest, ReportsTheDispatchedVariant) {
  struct Case {
    int out_channels;
    const char* name;
    int smem;
  };
  for (const Case& c :
       {Case{40, "direct_tiled_32", 14976}, Case{32, "direct_tiled_32", 14976}, Case{24, "direct_tiled_24", 12672},
        Case{20, "direct_tiled_16", 10368}, Case{16, "direct_tiled_16", 10368}, Case{15, "direct_tiled_8", 8064},
        Case{1, "direct_tiled_8", 8064}}) {
    Conv2d3x3KernelInfo info;
    ASSERT_TRUE(QueryConv2d3x3KernelInfo(4, c.out_channels, &info));
    EXPECT_STREQ(info.kernel_name, c.name);
    EXPECT_EQ(info.in_channels, 4);
    EXPECT_EQ(info.out_channels, c.out_channels);
    EXPECT_EQ(info.threads_per_block, 128);
    EXPECT_EQ(info.dynamic_smem_bytes, c.smem);
    EXPECT_EQ(info.max_threads_per_block, 1024);  // the host backend's function attributes
  }
  Conv2d3x3KernelInfo info;
  // A null info pointer, zero input channels or negative output channels make the query fail.
  EXPECT_FALSE(QueryConv2d3x3KernelInfo(4, 20, nullptr));
  EXPECT_FALSE(QueryConv2d3x3KernelInfo(0, 20, &info));
  EXPECT_FALSE(QueryConv2d3x3KernelInfo(4, -1, &info));
}

}  // namespace
}  // namespace varnix::cuda::nn::testing
