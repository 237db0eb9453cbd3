// The tiled NHWC convolution against a double-precision reference, with partial tiles on both axes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "gpu_host/device_array.h"
#include "gpu_host/tiled_conv.h"

namespace varnix::gpu_host_test {
namespace {

// The channel count is fixed at 24 by the kernel.
constexpr int C = kConvChannels;

struct ConvCase {
  int n, h, w;
};

TEST(TiledConvolution, MatchesDoublePrecisionReference) {
  // For example, 19 x 37 gives 17 x 35 outputs: two full 8 x 16 tiles per axis plus a partial tile
  // of 1 row and 3 columns. 3 x 3 gives a single output pixel, and 4 x 50 gives 2 rows by 48
  // columns, a partial tile in height only.
  const ConvCase cases[] = {{2, 19, 37}, {1, 3, 3}, {1, 10, 18}, {3, 4, 50}};
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  for (const ConvCase& c : cases) {
    const int out_h = c.h - 2;
    const int out_w = c.w - 2;
    std::vector<float> input(static_cast<std::size_t>(c.n) * c.h * c.w * C);
    std::vector<float> oihw(C * C * 9);
    std::vector<float> bias(C);
    for (float& v : input) v = values(generator);
    for (float& v : oihw) v = values(generator) * 0.2f;
    for (float& v : bias) v = values(generator) * 0.5f;
    // The weights are generated in [o][c][ky][kx] order for the reference and transposed into the
    // kernel's order. For example, o=2, ci=1, k=4 moves from index 445 to (1*9+4)*24+2 = 314.
    std::vector<float> weights(oihw.size());  // [c][ky][kx][o]
    for (int o = 0; o < C; ++o)
      for (int ci = 0; ci < C; ++ci)
        for (int k = 0; k < 9; ++k) weights[(ci * 9 + k) * C + o] = oihw[(o * C + ci) * 9 + k];

    DeviceArray<float> device_input(input), device_weights(weights), device_bias(bias);
    DeviceArray<float> device_output(static_cast<std::size_t>(c.n) * out_h * out_w * C);
    ASSERT_EQ(LaunchTiledConv3x3Nhwc24(device_input.get(), device_output.get(), device_weights.get(), device_bias.get(),
                                       c.n, c.h, c.w, nullptr),
              cudaSuccess);
    const auto output = device_output.Download();

    double worst = 0.0;
    for (int n = 0; n < c.n; ++n)
      for (int y = 0; y < out_h; ++y)
        for (int x = 0; x < out_w; ++x)
          for (int o = 0; o < C; ++o) {
            // The reference accumulates in double, starting from the bias, and applies ReLU as a
            // max with 0.
            double sum = bias[o];
            for (int ci = 0; ci < C; ++ci)
              for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx) {
                  sum += static_cast<double>(oihw[(o * C + ci) * 9 + ky * 3 + kx]) *
                         input[((static_cast<std::size_t>(n) * c.h + y + ky) * c.w + x + kx) * C + ci];
                }
            const double expected = std::max(sum, 0.0);
            const float got = output[((static_cast<std::size_t>(n) * out_h + y) * out_w + x) * C + o];
            worst = std::max(worst, std::abs(got - expected));
          }
    // The tolerance allows for float rounding across the 216 products (24 channels x 9 taps) that
    // make up each output.
    EXPECT_LT(worst, 1e-4) << "n " << c.n << " h " << c.h << " w " << c.w;
  }
}

}  // namespace
}  // namespace varnix::gpu_host_test
