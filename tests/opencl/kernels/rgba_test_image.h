// Small RGBA float images for kernel tests: seeded random content and a tolerant per-pixel comparison that
// names the first pixels that differ.
#pragma once

#include <CL/cl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace varnix::test {

struct RgbaImage {
  int width = 0;
  int height = 0;
  int stride = 0;  // pixels
  std::vector<cl_float4> pixels;

  cl_float4& at(int x, int y) { return pixels[static_cast<size_t>(y) * stride + x]; }
  const cl_float4& at(int x, int y) const { return pixels[static_cast<size_t>(y) * stride + x]; }
};

inline RgbaImage RandomRgba(int width, int height, int stride, float lo, float hi, unsigned seed) {
  RgbaImage image{width, height, stride, std::vector<cl_float4>(static_cast<size_t>(stride) * height)};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(lo, hi);
  for (cl_float4& p : image.pixels) {
    p = {{value(rng), value(rng), value(rng), value(rng)}};
  }
  return image;
}

// Compares the width x height pixels of both images (all four channels) within a tolerance that is absolute up
// to magnitude 1 and relative above.
inline void ExpectRgbaNear(const std::vector<cl_float4>& actual, const RgbaImage& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.pixels.size());
  int reported = 0;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      const cl_float4& a = actual[static_cast<size_t>(y) * expected.stride + x];
      const cl_float4& e = expected.at(x, y);
      for (int c = 0; c < 4; ++c) {
        const bool close = std::abs(a.s[c] - e.s[c]) <= tolerance * std::max(1.0f, std::abs(e.s[c])) ||
                           (std::isnan(a.s[c]) && std::isnan(e.s[c]));
        if (!close && reported++ < 8) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": " << a.s[c] << " vs " << e.s[c];
        }
      }
    }
  }
  EXPECT_EQ(reported, 0) << "pixels channels differing";
}

}  // namespace varnix::test
