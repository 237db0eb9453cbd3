/*
 * Tests the fused NHWC kernels and the host weight relayouts they need, each against a
 * double-precision reference. FalderaResidual1x1Nhwc is a 1x1 convolution from C channels to 12
 * with bias. FalderaUnpackCropConcatNhwc centre-crops a 3-channel NCHW input and appends a
 * 12-channel residual unpacked 2 x 2 into 3 channels, giving 6 channels. FusedPostOutputNhwcToHwc
 * runs a 3x3 convolution from 6 to P channels, ReLU, a 1x1 to 3 channels and an optional signed
 * 2.2 power into pitched rows. The weight transforms must be applied before upload, and each
 * kernel's validation rules are pinned case by case.
 */
#include "tensorel/fused_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor_test_support.h"

namespace varnix::cuda::nn::testing {
namespace {

TEST(ResidualHeadTest, MatchesReferenceForBothWidths) {
  // Only widths 24 and 32 are accepted; width 16 is refused below.
  for (int C : {24, 32}) {
    const int N = 1, H = 17, W = 1;  // 17 pixels: the second block computes one
    const auto features = RandomValues(static_cast<std::size_t>(N) * H * W * C, 101);
    const auto weight = RandomValues(12 * C, 102);  // 12 x C x 1 x 1
    const auto bias = RandomValues(12, 103);
    std::vector<float> weight_t(weight.size());
    // Relays the weights into the layout the kernel reads, which the later relayout test shows is
    // C x 12 (relaid[c*12 + o] = weight[o*C + c]).
    TransformFalderaResidualWeightsNhwc(weight.data(), C, weight_t.data());
    auto df = ToDevice(features);
    auto dw = ToDevice(weight_t);
    auto db = ToDevice(bias);
    DeviceBuffer<float> dout(17 * 12);
    FalderaResidual1x1Nhwc(df.get(), dout.data(), dw.get(), db.get(), N, H, W, C, nullptr);
    std::vector<double> want(17 * 12);
    for (int p = 0; p < 17; ++p)
      for (int o = 0; o < 12; ++o) {
        // Reference per pixel: bias plus the dot product of the pixel's C features, stored NHWC at
        // p*C + c, with output row o of the weights.
        double sum = bias[o];
        for (int c = 0; c < C; ++c) sum += double{features[p * C + c]} * weight[o * C + c];
        want[p * 12 + o] = sum;
      }
    SCOPED_TRACE(C);
    ExpectClose(ToHost(dout), want);
  }
  float x = 0;
  // Width 16, a null output and a zero height all get the same message.
  EXPECT_EQ(ErrorOf([&] { FalderaResidual1x1Nhwc(&x, &x, &x, &x, 1, 1, 1, 16, nullptr); }),
            "FalderaResidual1x1Nhwc: invalid student tensor");
  EXPECT_EQ(ErrorOf([&] { FalderaResidual1x1Nhwc(&x, nullptr, &x, &x, 1, 1, 1, 24, nullptr); }),
            "FalderaResidual1x1Nhwc: invalid student tensor");
  EXPECT_EQ(ErrorOf([&] { FalderaResidual1x1Nhwc(&x, &x, &x, &x, 1, 0, 1, 24, nullptr); }),
            "FalderaResidual1x1Nhwc: invalid student tensor");
}

TEST(UnpackCropConcatTest, CropsInputAndUnpacksResidual) {
  struct Case {
    int N, Hs, Ws, h, w;
  };
  // Hs and Ws are the input size, h and w the residual size. The output is 2h x 2w with 3 cropped
  // input channels followed by 3 unpacked ones. The first case crops nothing.
  for (const Case& c : {Case{1, 2, 2, 1, 1}, Case{2, 8, 10, 3, 4}, Case{1, 6, 6, 3, 3}}) {
    const auto input3 = RandomValues(static_cast<std::size_t>(c.N) * 3 * c.Hs * c.Ws, 111);
    const auto residual = RandomValues(static_cast<std::size_t>(c.N) * c.h * c.w * 12, 112);
    auto di = ToDevice(input3);
    auto dr = ToDevice(residual);
    const int H2 = 2 * c.h, W2 = 2 * c.w;
    DeviceBuffer<float> dout(static_cast<uint64_t>(c.N) * H2 * W2 * 6);
    FalderaUnpackCropConcatNhwc(di.get(), c.Hs, c.Ws, dr.get(), c.h, c.w, dout.data(), c.N, nullptr);
    const auto got = ToHost(dout);
    // Centring offsets; for Case{2, 8, 10, 3, 4}, H2 6 and W2 8 give oy = (8 - 6)/2 = 1 and ox =
    // (10 - 8)/2 = 1.
    const int oy = (c.Hs - H2) / 2, ox = (c.Ws - W2) / 2;
    for (int n = 0; n < c.N; ++n)
      for (int y = 0; y < H2; ++y)
        for (int x = 0; x < W2; ++x)
          for (int k = 0; k < 3; ++k) {
            const std::size_t p = (static_cast<std::size_t>(n) * H2 + y) * W2 + x;
            ASSERT_EQ(got[p * 6 + k], input3[((n * 3 + k) * c.Hs + oy + y) * c.Ws + ox + x]);
            // Colour k at parity (y % 2, x % 2) of the 2 x 2 block.
            ASSERT_EQ(got[p * 6 + 3 + k],
                      residual[((n * c.h + y / 2) * c.w + x / 2) * 12 + 4 * k + 2 * (y % 2) + (x % 2)]);
          }
  }
  float x = 0;
  // Each is refused: a margin of 5 - 4 = 1 or 3 - 2 = 1 cannot be split evenly, a 4-row crop does
  // not fit 2 rows, and a zero residual height gives an empty output.
  for (const auto& [Hs, Ws, h, w] :
       {std::tuple{5, 4, 2, 2}, std::tuple{4, 3, 1, 1}, std::tuple{2, 4, 2, 2}, std::tuple{4, 4, 0, 2}}) {
    EXPECT_EQ(ErrorOf([&] { FalderaUnpackCropConcatNhwc(&x, Hs, Ws, &x, h, w, &x, 1, nullptr); }),
              "FalderaUnpackCropConcatNhwc: invalid centered geometry");
  }
}

// Double-precision post stage on the centred output window.
std::vector<double> ReferencePost(const std::vector<float>& in6, int H, int W, int out_h, int out_w, int P,
                                  const std::vector<float>& post_w, const std::vector<float>& post_b,
                                  const std::vector<float>& out_w_oihw, const std::vector<float>& out_b, bool gamma) {
  // A valid 3x3 convolution trims 2 from each axis, so the window is centred in what remains. For
  // the first case, (13 - 9 - 2)/2 = 1 and (21 - 17 - 2)/2 = 1.
  const int oy = (H - out_h - 2) / 2, ox = (W - out_w - 2) / 2;
  std::vector<double> rgb(static_cast<std::size_t>(out_h) * out_w * 3);
  for (int r = 0; r < out_h; ++r)
    for (int q = 0; q < out_w; ++q) {
      std::vector<double> hidden(P);
      for (int j = 0; j < P; ++j) {
        double s = post_b[j];
        for (int ci = 0; ci < 6; ++ci)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx)
              s += double{in6[((oy + r + ky) * W + ox + q + kx) * 6 + ci]} * post_w[((j * 6 + ci) * 3 + ky) * 3 + kx];
        hidden[j] = s > 0.0 ? s : 0.0;
      }
      for (int k = 0; k < 3; ++k) {
        double v = out_b[k];
        for (int j = 0; j < P; ++j) v += hidden[j] * out_w_oihw[k * P + j];
        // Signed power: the magnitude is raised to 2.2 and the sign kept, and zero stays zero.
        if (gamma && v != 0.0) v = std::copysign(std::pow(std::abs(v), 2.2), v);
        rgb[(static_cast<std::size_t>(r) * out_w + q) * 3 + k] = v;
      }
    }
  return rgb;
}

struct PostCase {
  int P, H, W, out_h, out_w;
  bool gamma;
};

TEST(FusedPostOutputTest, WritesCentredPitchedRgb) {
  for (const PostCase& c :
       {PostCase{24, 13, 21, 9, 17, false}, PostCase{32, 12, 20, 10, 18, true}, PostCase{24, 6, 5, 2, 3, true}}) {
    const auto in6 = RandomValues(static_cast<std::size_t>(c.H) * c.W * 6, 121);
    const auto post_w = RandomValues(static_cast<std::size_t>(c.P) * 54, 122, -0.3f, 0.3f);
    const auto post_b = RandomValues(c.P, 123);
    const auto out_w_oihw = RandomValues(3 * c.P, 124, -0.3f, 0.3f);
    const auto out_b = RandomValues(3, 125);
    std::vector<float> out_w_cio(out_w_oihw.size());
    // Relays the 3 x P output weights to P x 3 before upload, as the kernel expects.
    PrepackOutputWeightsCio(out_w_oihw.data(), c.P, out_w_cio.data());
    auto d_in = ToDevice(in6);
    auto d_pw = ToDevice(post_w);
    auto d_pb = ToDevice(post_b);
    auto d_ow = ToDevice(out_w_cio);
    auto d_ob = ToDevice(out_b);
    // The pitch is in bytes: out_w pixels x 3 floats x 4 bytes = out_w*12, plus 8 bytes of padding
    // per row.
    const uint64_t pitch = static_cast<uint64_t>(c.out_w) * 12 + 8;  // two spare floats per row
    // pitch / 4 floats per row, every slot prefilled with 5.
    const std::vector<float> sentinel(pitch / 4 * c.out_h, 5.0f);
    auto dst = ToDevice(sentinel);
    FusedPostOutputParams params;
    params.post_channels = c.P;
    params.post_weight = d_pw.get();
    params.post_bias = d_pb.get();
    params.output_weight = d_ow.get();
    params.output_bias = d_ob.get();
    params.apply_output_gamma = c.gamma;
    FusedPostOutputNhwcToHwc(d_in.get(), 1, c.H, c.W, dst.data(), pitch, c.out_h, c.out_w, params, nullptr);
    const auto got = ToHost(dst);
    std::vector<float> rgb;
    for (int r = 0; r < c.out_h; ++r) {
      // Row r starts r*pitch/4 floats into the buffer; only its first 3*out_w floats are pixels.
      const auto row = got.begin() + static_cast<std::ptrdiff_t>(r * pitch / 4);
      rgb.insert(rgb.end(), row, row + 3 * c.out_w);
      EXPECT_EQ(row[3 * c.out_w], 5.0f);  // the pitch padding is untouched
      EXPECT_EQ(row[3 * c.out_w + 1], 5.0f);
    }
    SCOPED_TRACE(::testing::Message() << "P=" << c.P << " gamma=" << c.gamma);
    // A looser tolerance is used than for the other kernels, since this one chains two
    // convolutions, a ReLU and a power.
    ExpectClose(rgb, ReferencePost(in6, c.H, c.W, c.out_h, c.out_w, c.P, post_w, post_b, out_w_oihw, out_b, c.gamma),
                2e-4);
  }
}

// The last case, 6 x 5 to 2 x 3, has odd margins that the (H - out_h - 2)/2 rule still centres at
// offsets 1 and 0.
TEST(FusedPostOutputTest, SignedGammaOfKnownValues) {
  // All weights zero: the output is the output bias, through the signed power.
  const int P = 24, H = 3, W = 3;
  // With zero post weights and bias the hidden layer is ReLU(0) = 0. Each output is then its bias
  // under the signed power: -(0.5^2.2) is about -0.2176, 0 stays exactly 0, and 2 becomes 2^2.2.
  auto d_in = ToDevice(std::vector<float>(H * W * 6, 1.0f));
  auto d_pw = ToDevice(std::vector<float>(P * 54, 0.0f));
  auto d_pb = ToDevice(std::vector<float>(P, 0.0f));
  auto d_ow = ToDevice(std::vector<float>(P * 3, 0.0f));
  auto d_ob = ToDevice(std::vector<float>{-0.5f, 0.0f, 2.0f});
  DeviceBuffer<float> dst(3);
  FusedPostOutputParams params;
  params.post_channels = P;
  params.post_weight = d_pw.get();
  params.post_bias = d_pb.get();
  params.output_weight = d_ow.get();
  params.output_bias = d_ob.get();
  params.apply_output_gamma = true;
  // A 3 x 3 input gives one output pixel, and a pitch of 12 bytes is exactly its three floats with
  // no padding.
  FusedPostOutputNhwcToHwc(d_in.get(), 1, H, W, dst.data(), 12, 1, 1, params, nullptr);
  const auto got = ToHost(dst);
  EXPECT_NEAR(got[0], -0.2176, 1e-4);
  EXPECT_EQ(got[1], 0.0f);
  EXPECT_NEAR(got[2], std::pow(2.0, 2.2), 1e-4);
}

TEST(FusedPostOutputTest, ValidationOrder) {
  float x = 0;
  // The valid baseline is one batch, 8 x 8 input, 6 x 6 output and pitch 72 = 6*12. Each case
  // below breaks one thing.
  FusedPostOutputParams good;
  good.post_channels = 24;
  good.post_weight = good.post_bias = good.output_weight = good.output_bias = &x;
  FusedPostOutputParams bad_width = good;
  bad_width.post_channels = 16;
  FusedPostOutputParams null_weight = good;
  null_weight.output_bias = nullptr;
  struct Case {
    const float* in6;
    int N, H, W, out_h, out_w;
    uint64_t pitch;
    const FusedPostOutputParams* params;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, 1, 8, 8, 6, 6, 72, &good, "FusedPostOutputNhwcToHwc: invalid tensor"},
      {&x, 2, 8, 8, 6, 6, 72, &good, "FusedPostOutputNhwcToHwc: invalid tensor"},
      {&x, 1, 2, 8, 6, 6, 72, &good, "FusedPostOutputNhwcToHwc: invalid tensor"},
      {&x, 1, 8, 8, 6, 6, 72, &bad_width, "FusedPostOutputNhwcToHwc: post_channels must be 24 or 32"},
      {&x, 1, 8, 8, 6, 6, 72, &null_weight, "FusedPostOutputNhwcToHwc: null weight/bias pointer"},
      {&x, 1, 8, 8, 5, 6, 72, &good, "FusedPostOutputNhwcToHwc: invalid centered output geometry"},  // H - 3
      {&x, 1, 8, 8, 8, 6, 72, &good, "FusedPostOutputNhwcToHwc: invalid centered output geometry"},
      {&x, 1, 8, 8, 6, 0, 72, &good, "FusedPostOutputNhwcToHwc: invalid centered output geometry"},
      {&x, 1, 8, 8, 6, 6, 74, &good, "FusedPostOutputNhwcToHwc: invalid row pitch"},  // out_w * 12 + 2
      {&x, 1, 8, 8, 6, 6, 68, &good, "FusedPostOutputNhwcToHwc: invalid row pitch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] {
                FusedPostOutputNhwcToHwc(c.in6, c.N, c.H, c.W, &x, c.pitch, c.out_h, c.out_w, *c.params, nullptr);
              }),
              c.message);
  }
}

TEST(OneByOneWeightTransformTest, RelaysAndValidates) {
  std::vector<float> dst(64);
  const std::vector<float> one{1, 2, 3};
  // With one channel the relayout is the identity.
  PrepackOutputWeightsCio(one.data(), 1, dst.data());
  EXPECT_EQ(std::vector<float>(dst.begin(), dst.begin() + 3), one);
  const std::vector<float> two{10, 11, 20, 21, 30, 31};  // a0 a1 b0 b1 c0 c1
  PrepackOutputWeightsCio(two.data(), 2, dst.data());
  // With two channels the three rows a, b, c are interleaved, so dst[j*3 + k] = src[k*P + j].
  EXPECT_EQ(std::vector<float>(dst.begin(), dst.begin() + 6), (std::vector<float>{10, 20, 30, 11, 21, 31}));
  // Zero channels and a null source both get the generic message.
  EXPECT_EQ(ErrorOf([&] { PrepackOutputWeightsCio(one.data(), 0, dst.data()); }),
            "PrepackOutputWeightsCio: invalid argument");
  EXPECT_EQ(ErrorOf([&] { PrepackOutputWeightsCio(nullptr, 1, dst.data()); }),
            "PrepackOutputWeightsCio: invalid argument");

  std::vector<float> head(12 * 32);
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<float>(i);
  std::vector<float> relaid(head.size());
  TransformFalderaResidualWeightsNhwc(head.data(), 32, relaid.data());
  // Channel 5, output 7 of the relaid weights equals output 7, channel 5 of the original 12 x 32
  // head.
  EXPECT_EQ(relaid[5 * 12 + 7], head[7 * 32 + 5]);
  // Width 12 is refused, and a null destination gets the same width message.
  EXPECT_EQ(ErrorOf([&] { TransformFalderaResidualWeightsNhwc(head.data(), 12, relaid.data()); }),
            "TransformFalderaResidualWeightsNhwc: invalid student width");
  EXPECT_EQ(ErrorOf([&] { TransformFalderaResidualWeightsNhwc(head.data(), 24, nullptr); }),
            "TransformFalderaResidualWeightsNhwc: invalid student width");
}

}  // namespace
}  // namespace varnix::cuda::nn::testing
