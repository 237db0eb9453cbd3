/*
 * Tests the NHWC 3x3 valid convolution entry points, which add bias and apply ReLU, for C=24 and
 * C=32 square trunks. Each case turns random NCHW data into NHWC, relays the OIHW weights with the
 * case's transform and runs the entry point. The result is compared both with a double-precision
 * NHWC reference and with the NCHW tiled Conv2dBiasRelu converted to NHWC. Further tests check
 * that bad shapes, pointers and channel counts are refused with the entry point's own message, and
 * that the weight transforms move elements to the expected places.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tensor_test_support.h"
#include "tensorel/conv2d.h"

namespace varnix::cuda::nn::testing {
namespace {

// Element (n, c, i), with i = h * W + w, moves from (n * C + c) * H * W + i to (n * H * W + i) * C
// + c; for C=24 and H*W=4, element n=0, c=1, i=2 goes from index 6 to index 49.
std::vector<float> NchwToNhwc(const std::vector<float>& x, int N, int C, int H, int W) {
  std::vector<float> y(x.size());
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int i = 0; i < H * W; ++i) y[(static_cast<std::size_t>(n) * H * W + i) * C + c] = x[(n * C + c) * H * W + i];
  return y;
}

// The NCHW tiled kernel (Conv2dBiasRelu, valid 3x3), returned in NHWC order.
std::vector<float> TiledNchwAsNhwc(const std::vector<float>& x, const std::vector<float>& w,
                                   const std::vector<float>& b, int N, int C, int H, int W) {
  auto dx = ToDevice(x);
  auto dw = ToDevice(w);
  auto db = ToDevice(b);
  // A valid 3x3 convolution without padding shrinks each side by 2, so an 11x21 input gives a 9x19
  // output.
  DeviceBuffer<float> dy(static_cast<uint64_t>(N) * C * (H - 2) * (W - 2));
  Conv2dParams p;
  p.in_channels = p.out_channels = C;
  p.kernel_h = p.kernel_w = 3;
  p.weight = dw.get();
  p.bias = db.get();
  DeviceTensor output = DeviceTensor::Contiguous(dy.data(), {N, C, H - 2, W - 2});
  Conv2dBiasRelu(DeviceTensor::Contiguous(dx.data(), {N, C, H, W}), output, p, nullptr, nullptr);
  // The device result is NCHW, so it is reordered before it is compared with the NHWC entry
  // points.
  return NchwToNhwc(ToHost(dy), N, C, H - 2, W - 2);
}

// Reads NHWC input and OIHW weights in their original layout, sums in double starting from the
// bias, applies ReLU and writes NHWC.
std::vector<double> ReferenceNhwc(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b,
                                  int N, int C, int H, int W) {
  const int Ho = H - 2, Wo = W - 2;
  std::vector<double> y(static_cast<std::size_t>(N) * Ho * Wo * C);
  for (int n = 0; n < N; ++n)
    for (int oy = 0; oy < Ho; ++oy)
      for (int ox = 0; ox < Wo; ++ox)
        for (int o = 0; o < C; ++o) {
          double sum = b[o];
          for (int c = 0; c < C; ++c)
            for (int ky = 0; ky < 3; ++ky)
              for (int kx = 0; kx < 3; ++kx)
                sum += double{x[((static_cast<std::size_t>(n) * H + oy + ky) * W + ox + kx) * C + c]} *
                       w[((o * C + c) * 3 + ky) * 3 + kx];
          y[((static_cast<std::size_t>(n) * Ho + oy) * Wo + ox) * C + o] = sum > 0.0 ? sum : 0.0;
        }
  return y;
}

using TrunkEntry = void (*)(const float*, float*, const float*, const float*, int, int, int, int, CUstream_st*);

struct TrunkCase {
  const char* name;
  TrunkEntry entry;
  // Turns OIHW weights into the layout the entry point reads.
  void (*transform)(const float* src, int channels, float* dst);
  int N, C, H, W;
};

// Adapts the two-count transform to the one-count TrunkCase signature by passing the same count
// for input and output channels.
void Nhwc24Transform(const float* src, int channels, float* dst) {
  TransformConv2d3x3WeightsNhwc(src, channels, channels, dst);
}

class NhwcTrunkTest : public ::testing::TestWithParam<TrunkCase> {};

TEST_P(NhwcTrunkTest, AgreesWithTiledNchwKernelAndReference) {
  const TrunkCase c = GetParam();
  const auto x_nchw = RandomValues(static_cast<std::size_t>(c.N) * c.C * c.H * c.W, 11);
  const auto w = RandomValues(static_cast<std::size_t>(c.C) * c.C * 9, 12, -0.3f, 0.3f);
  const auto b = RandomValues(c.C, 13);
  const auto x = NchwToNhwc(x_nchw, c.N, c.C, c.H, c.W);
  std::vector<float> relaid(w.size());
  // Only the device gets the relaid weights; the reference and the NCHW kernel take the OIHW array
  // w as it is.
  c.transform(w.data(), c.C, relaid.data());

  auto dx = ToDevice(x);
  auto dw = ToDevice(relaid);
  auto db = ToDevice(b);
  DeviceBuffer<float> dy(static_cast<uint64_t>(c.N) * (c.H - 2) * (c.W - 2) * c.C);
  c.entry(dx.get(), dy.data(), dw.get(), db.get(), c.N, c.H, c.W, c.C, nullptr);
  const auto got = ToHost(dy);

  ExpectClose(got, ReferenceNhwc(x, w, b, c.N, c.C, c.H, c.W));
  // Against the other float kernel the tolerance is a tight 1e-5, while the double reference uses
  // ExpectClose's default.
  ExpectClose(got, TiledNchwAsNhwc(x_nchw, w, b, c.N, c.C, c.H, c.W), 1e-5);
}

// The shapes give partial tiles, a single output row (H=3) and batches larger than one across the
// two trunks.
INSTANTIATE_TEST_SUITE_P(
    Trunks, NhwcTrunkTest,
    ::testing::Values(TrunkCase{"tiled24_partial_tiles", Conv2d3x3NhwcBiasRelu, Nhwc24Transform, 2, 24, 11, 21},
                      TrunkCase{"tiled24_single_row", Conv2d3x3NhwcBiasRelu, Nhwc24Transform, 1, 24, 3, 7},
                      TrunkCase{"implicit_gemm32_partial_block", Conv2d3x3NhwcCutlassBiasRelu,
                                TransformConv2d3x3WeightsCutlassKrsc, 1, 32, 13, 17},
                      TrunkCase{"implicit_gemm32_batch", Conv2d3x3NhwcCutlassBiasRelu,
                                TransformConv2d3x3WeightsCutlassKrsc, 3, 32, 5, 4}),
    [](const ::testing::TestParamInfo<TrunkCase>& info) { return std::string(info.param.name); });

TEST(NhwcTrunkValidationTest, RefusesBadShapesAndPointers) {
  float dummy[4] = {};
  float* p = dummy;
  struct Case {
    const float* input;
    float* output;
    const float* weight;
    const float* bias;
    int N, H, W;
  };
  for (const Case& c : {Case{nullptr, p, p, p, 1, 4, 4}, Case{p, nullptr, p, p, 1, 4, 4},
                        Case{p, p, nullptr, p, 1, 4, 4}, Case{p, p, p, nullptr, 1, 4, 4}, Case{p, p, p, p, 0, 4, 4},
                        Case{p, p, p, p, 1, 2, 4}, Case{p, p, p, p, 1, 4, 2}}) {
    EXPECT_EQ(ErrorOf([&] { Conv2d3x3NhwcBiasRelu(c.input, c.output, c.weight, c.bias, c.N, c.H, c.W, 24, nullptr); }),
              "Conv2d3x3NhwcBiasRelu: expected valid C=24 NHWC tensors");
    EXPECT_EQ(
        ErrorOf([&] { Conv2d3x3NhwcCutlassBiasRelu(c.input, c.output, c.weight, c.bias, c.N, c.H, c.W, 32, nullptr); }),
        "Conv2d3x3NhwcCutlassBiasRelu: expected valid C=32 NHWC tensors");
  }
  // Each entry point accepts only its own channel count, 24 or 32.
  EXPECT_EQ(ErrorOf([&] { Conv2d3x3NhwcBiasRelu(p, p, p, p, 1, 4, 4, 32, nullptr); }),
            "Conv2d3x3NhwcBiasRelu: expected valid C=24 NHWC tensors");
  EXPECT_EQ(ErrorOf([&] { Conv2d3x3NhwcCutlassBiasRelu(p, p, p, p, 1, 4, 4, 24, nullptr); }),
            "Conv2d3x3NhwcCutlassBiasRelu: expected valid C=32 NHWC tensors");
  // 8193 x 8193 pixels of 32 floats exceed 2^31 bytes: refused before the pointers are touched.
  EXPECT_EQ(ErrorOf([&] { Conv2d3x3NhwcCutlassBiasRelu(p, p, p, p, 1, 8193, 8193, 32, nullptr); }),
            "CUTLASS Conv2d can_implement: Error Invalid Problem");
}

// Every source element holds its own index, so a destination value shows where it came from.
TEST(TrunkWeightTransformTest, RelaysOihwAndRefusesOtherWidths) {
  std::vector<float> src(32 * 32 * 9);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
  std::vector<float> dst(src.size());
  // The source is sized for C=32, so this C=24 call reads only its first 24 * 24 * 9 elements.
  TransformConv2d3x3WeightsNhwc(src.data(), 24, 24, dst.data());
  // (c, ky, kx, o) <- (o, c, ky, kx)
  EXPECT_EQ(dst[((5 * 3 + 2) * 3 + 1) * 24 + 7], src[((7 * 24 + 5) * 3 + 2) * 3 + 1]);
  EXPECT_EQ(dst[0], src[0]);
  // dst[1] is (c=0, ky=0, kx=0, o=1), which comes from source index 1 * 24 * 9 = 216.
  EXPECT_EQ(dst[1], src[9 * 24]);
  TransformConv2d3x3WeightsCutlassKrsc(src.data(), 32, dst.data());
  // (o, ky, kx, c) <- (o, c, ky, kx)
  EXPECT_EQ(dst[((7 * 3 + 2) * 3 + 1) * 32 + 5], src[((7 * 32 + 5) * 3 + 2) * 3 + 1]);
  // In the KRSC layout dst[1] is (o=0, ky=0, kx=0, c=1), taken from source index 1 * 9.
  EXPECT_EQ(dst[1], src[9]);

  // A non-square call and a null source both give the same message.
  EXPECT_EQ(ErrorOf([&] { TransformConv2d3x3WeightsNhwc(src.data(), 24, 32, dst.data()); }),
            "TransformConv2d3x3WeightsNhwc: expected a C=24 square trunk");
  EXPECT_EQ(ErrorOf([&] { TransformConv2d3x3WeightsNhwc(nullptr, 24, 24, dst.data()); }),
            "TransformConv2d3x3WeightsNhwc: expected a C=24 square trunk");
  EXPECT_EQ(ErrorOf([&] { TransformConv2d3x3WeightsCutlassKrsc(src.data(), 24, dst.data()); }),
            "TransformConv2d3x3WeightsCutlassKrsc: expected a C=32 trunk");
  EXPECT_EQ(ErrorOf([&] { TransformConv2d3x3WeightsCutlassKrsc(src.data(), 32, nullptr); }),
            "TransformConv2d3x3WeightsCutlassKrsc: expected a C=32 trunk");
}

}  // namespace
}  // namespace varnix::cuda::nn::testing
