/*
 * Compares the four OpenCL geometry kernels (bilinear resize, area resize, affine warp with a
 * border colour, and 2x box downsample) with double-precision host statements of the same
 * operators. Images are interleaved float rows whose pitch may include padding. Both buffers start
 * as kSentinel, and ExpectMatches requires the destination padding to still hold it afterwards.
 * GeometryUtilsTest::Run passes the nine shared arguments in a fixed order, then any
 * kernel-specific ones, launches one work-item per destination pixel and reads the buffer back.
 * Hand-worked cases pin down border darkening, block means, half-pixel shifts and odd edges.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "opencl/kernels/cl_test_fixture.h"

namespace varnix::test {
namespace {

// Outside the [-1, 2) range that MakeImage draws from, so an untouched float is recognisable.
constexpr float kSentinel = -555.0f;

struct Image {
  int width = 0;
  int height = 0;
  int pitch = 0;  // floats per row
  int channels = 1;
  std::vector<float> data;

  // Pixel (x, y) starts at y * pitch + x * channels; the padding floats after width * channels are
  // never addressed.
  float at(int x, int y, int c) const {
    return data[static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * channels + c];
  }
  float& at(int x, int y, int c) {
    return data[static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * channels + c];
  }
};

Image MakeImage(int width, int height, int channels, int pad, unsigned seed) {
  // pitch = width * channels + pad; for example, a 15-wide RGB image with pad 2 has 47 floats per
  // row.
  Image img{width, height, width * channels + pad, channels, {}};
  // Every float starts as kSentinel. The loop below overwrites only pixel values, so the row
  // padding stays sentinel.
  img.data.assign(static_cast<size_t>(img.pitch) * height, kSentinel);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 2.0f);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) img.at(x, y, c) = value(rng);
    }
  }
  return img;
}

Image Blank(int width, int height, int channels, int pad) {
  Image img{width, height, width * channels + pad, channels, {}};
  img.data.assign(static_cast<size_t>(img.pitch) * height, kSentinel);
  return img;
}

// Plain statements of the four operators, in double.
double PixelOr(const Image& s, int x, int y, int c, double outside) {
  // Out-of-range taps return the caller's value: 0 for resize and the border colour for warp.
  if (x < 0 || y < 0 || x >= s.width || y >= s.height) return outside;
  return s.at(x, y, c);
}

double BilinearRef(const Image& s, double u, double v, int c, double outside) {
  // u and v are in source pixel units. An integer coordinate gives fx = 0, so it takes that one
  // pixel exactly.
  const double x0 = std::floor(u), y0 = std::floor(v), fx = u - x0, fy = v - y0;
  const int ix = static_cast<int>(x0), iy = static_cast<int>(y0);
  return (1 - fx) * (1 - fy) * PixelOr(s, ix, iy, c, outside) + fx * (1 - fy) * PixelOr(s, ix + 1, iy, c, outside) +
         (1 - fx) * fy * PixelOr(s, ix, iy + 1, c, outside) + fx * fy * PixelOr(s, ix + 1, iy + 1, c, outside);
}

Image ResizeLinearRef(const Image& s, int w, int h) {
  Image d = Blank(w, h, s.channels, 0);
  // Source pixels per destination pixel on each axis.
  const double sx = static_cast<double>(s.width) / w, sy = static_cast<double>(s.height) / h;
  // Pixel centres are aligned, so destination x samples (x + 0.5) * sx - 0.5. Taps outside the
  // source read 0, which darkens the edges when enlarging.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < s.channels; ++c)
        d.at(x, y, c) = static_cast<float>(BilinearRef(s, (x + 0.5) * sx - 0.5, (y + 0.5) * sy - 0.5, c, 0.0));
  return d;
}

Image ResizeAreaRef(const Image& s, int w, int h) {
  const double sx = static_cast<double>(s.width) / w, sy = static_cast<double>(s.height) / h;
  // Area averaging is used only when both axes shrink. If either scale is at most 1, bilinear is
  // used instead; the 20 x 6 to 9 x 11 case takes this path.
  if (sx <= 1 || sy <= 1) return ResizeLinearRef(s, w, h);
  Image d = Blank(w, h, s.channels, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < s.channels; ++c) {
        double sum = 0, weight = 0;
        for (int j = 0; j < s.height; ++j) {
          // Overlap of source row j with the destination footprint [y * sy, (y + 1) * sy), clamped
          // to 0 for rows outside it. For example, sy = 2, y = 0 and j = 1 give min(2, 2) - max(0,
          // 1) = 1.
          const double wy = std::max(0.0, std::min((y + 1) * sy, j + 1.0) - std::max(y * sy, static_cast<double>(j)));
          for (int i = 0; i < s.width; ++i) {
            const double wx = std::max(0.0, std::min((x + 1) * sx, i + 1.0) - std::max(x * sx, static_cast<double>(i)));
            sum += wx * wy * s.at(i, j, c);
            weight += wx * wy;
          }
        }
        // Divides by the total overlap, which equals sx * sy in exact arithmetic.
        d.at(x, y, c) = static_cast<float>(sum / weight);
      }
    }
  }
  return d;
}

// m maps destination (x, y) to a source point as a row-major 2 x 3 matrix; border[c] fills taps
// that fall outside the source.
Image WarpAffineRef(const Image& s, int w, int h, const std::array<float, 6>& m, const std::array<float, 4>& border) {
  Image d = Blank(w, h, s.channels, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < s.channels; ++c)
        d.at(x, y, c) =
            static_cast<float>(BilinearRef(s, m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5], c, border[c]));
  return d;
}

Image DownsampleRef(const Image& s) {
  // Half size rounded up, so an odd edge keeps a last column or row.
  Image d = Blank((s.width + 1) / 2, (s.height + 1) / 2, s.channels, 0);
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      for (int c = 0; c < s.channels; ++c) {
        double sum = 0;
        int n = 0;
        // The 2 x 2 window is clipped to the source, and n counts the pixels actually summed: 1, 2
        // or 4.
        for (int j = 2 * y; j < std::min(2 * y + 2, s.height); ++j)
          for (int i = 2 * x; i < std::min(2 * x + 2, s.width); ++i, ++n) sum += s.at(i, j, c);
        d.at(x, y, c) = static_cast<float>(sum / n);
      }
    }
  }
  return d;
}

class GeometryUtilsTest : public ::testing::Test {
 protected:
  // Runs `kernel` from src into a destination with `pad` floats of padding per row; extra arguments follow
  // the common nine.
  template <typename... Extra>
  Image Run(const std::string& kernel_name, const Image& src, int w, int h, int pad, const Extra&... extra) {
    // The destination starts as sentinel, so any write into row padding is caught.
    Image dst = Blank(w, h, src.channels, pad);
    ClTestBuffer src_buffer(src.data);
    ClTestBuffer dst_buffer(dst.data);
    cl_kernel kernel = program_.Kernel(kernel_name);
    // The nine shared arguments, in order: source buffer, width, height, pitch; destination
    // buffer, width, height, pitch; then channels.
    SetKernelArgs(kernel, src_buffer, cl_int{src.width}, cl_int{src.height}, cl_int{src.pitch}, dst_buffer, cl_int{w},
                  cl_int{h}, cl_int{dst.pitch}, cl_int{src.channels}, extra...);
    RunKernel2D(kernel, static_cast<size_t>(w), static_cast<size_t>(h));
    // Reads the whole buffer back, padding included.
    dst.data = dst_buffer.Read<float>();
    return dst;
  }

  static void ExpectMatches(const Image& actual, const Image& expected, float tolerance) {
    int failures = 0;
    for (int y = 0; y < actual.height; ++y) {
      // Walks one pixel past pitch / channels and stops at each row's end through the index check
      // below, so every float of the row is visited.
      for (int x = 0; x < actual.pitch / actual.channels + 1; ++x) {
        for (int c = 0; c < actual.channels; ++c) {
          const size_t index = static_cast<size_t>(y) * actual.pitch + static_cast<size_t>(x) * actual.channels + c;
          if (index >= actual.data.size() || index >= static_cast<size_t>(y + 1) * actual.pitch) break;
          // Positions past the width are row padding and must still hold kSentinel.
          const float want = x < actual.width ? expected.at(x, y, c) : kSentinel;  // padding stays untouched
          // The negated <= makes a NaN fail.
          if (!(std::fabs(actual.data[index] - want) <= tolerance) && ++failures <= 5) {
            ADD_FAILURE() << "at " << x << "," << y << " channel " << c << ": " << actual.data[index] << " vs " << want;
          }
        }
      }
    }
    EXPECT_EQ(failures, 0);
  }

  ClTestProgram program_{RegisteredProgram{"opencl_geometry_utils"}};
};

TEST_F(GeometryUtilsTest, DefinesTheFourKernels) {
  EXPECT_EQ(program_.KernelNames(),
            (std::vector<std::string>{"opencl_geometry_downsample2x_box_f32", "opencl_geometry_resize_area_f32",
                                      "opencl_geometry_resize_linear_f32", "opencl_geometry_warp_affine_linear_f32"}));
}

struct SizeCase {
  // Source and destination sizes, channels per pixel, and floats of row padding for each image.
  int src_w, src_h, dst_w, dst_h, channels, src_pad, dst_pad;
};

class GeometrySizesTest : public GeometryUtilsTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(GeometrySizesTest, ResizeLinearMatchesReference) {
  const SizeCase c = GetParam();
  const Image src = MakeImage(c.src_w, c.src_h, c.channels, c.src_pad, 1);
  ExpectMatches(Run("opencl_geometry_resize_linear_f32", src, c.dst_w, c.dst_h, c.dst_pad),
                ResizeLinearRef(src, c.dst_w, c.dst_h), 2e-5f);
}

TEST_P(GeometrySizesTest, ResizeAreaMatchesReference) {
  const SizeCase c = GetParam();
  const Image src = MakeImage(c.src_w, c.src_h, c.channels, c.src_pad, 2);
  ExpectMatches(Run("opencl_geometry_resize_area_f32", src, c.dst_w, c.dst_h, c.dst_pad),
                ResizeAreaRef(src, c.dst_w, c.dst_h), 2e-5f);
}

TEST_P(GeometrySizesTest, WarpAffineMatchesReference) {
  const SizeCase c = GetParam();
  const Image src = MakeImage(c.src_w, c.src_h, c.channels, c.src_pad, 3);
  // A mild shear, scale and offset, so sample points fall between pixels and some fall outside the
  // source.
  const std::array<float, 6> m = {0.9f, 0.2f, -1.3f, -0.15f, 1.1f, 0.7f};
  const std::array<float, 4> border = {0.25f, -0.5f, 3.0f, 7.0f};
  // The kernel takes eight floats; the reference uses the first six, so the last two are 0.
  const cl_float8 matrix = {{m[0], m[1], m[2], m[3], m[4], m[5], 0.0f, 0.0f}};
  // Border colour for each channel; the reference reads only the first `channels` entries.
  const cl_float4 border_value = {{border[0], border[1], border[2], border[3]}};
  ExpectMatches(Run("opencl_geometry_warp_affine_linear_f32", src, c.dst_w, c.dst_h, c.dst_pad, matrix, border_value),
                WarpAffineRef(src, c.dst_w, c.dst_h, m, border), 2e-5f);
}

TEST_P(GeometrySizesTest, Downsample2xBoxMatchesReference) {
  const SizeCase c = GetParam();
  const Image src = MakeImage(c.src_w, c.src_h, c.channels, c.src_pad, 4);
  const Image expected = DownsampleRef(src);
  // The destination size comes from the reference: ceil(w / 2) x ceil(h / 2).
  ExpectMatches(Run("opencl_geometry_downsample2x_box_f32", src, expected.width, expected.height, c.dst_pad), expected,
                1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, GeometrySizesTest,
                         ::testing::Values(SizeCase{17, 13, 7, 5, 1, 0, 3},   // shrink, grey
                                           SizeCase{15, 11, 10, 7, 3, 2, 1},  // factor 1.5, RGB
                                           SizeCase{9, 7, 23, 19, 4, 4, 0},   // enlarge, RGBA
                                           SizeCase{20, 6, 9, 11, 4, 0, 4},   // shrink x, grow y
                                           SizeCase{5, 3, 3, 2, 1, 1, 1},     // tiny and odd
                                           SizeCase{11, 8, 6, 9, 2, 1, 2}));  // two channels

TEST_F(GeometryUtilsTest, UnsupportedChannelCountsWriteNothing) {
  // 0 and 5 lie outside the 1 to 4 channels used in the size tests. Every destination float,
  // padding included, must stay kSentinel.
  for (int channels : {0, 5}) {
    const Image src = MakeImage(6, 4, channels, 3, 17);
    // With 0 channels the pitch is only the pad, so the buffer holds 3 floats per row.
    const std::vector<float> untouched(static_cast<size_t>(6 * channels + 3) * 4, kSentinel);
    for (const char* kernel : {"opencl_geometry_resize_linear_f32", "opencl_geometry_resize_area_f32",
                               "opencl_geometry_downsample2x_box_f32"}) {
      EXPECT_EQ(Run(kernel, src, 6, 4, 3).data, untouched) << kernel << " with " << channels << " channels";
    }
    EXPECT_EQ(Run("opencl_geometry_warp_affine_linear_f32", src, 6, 4, 3, cl_float8{{1, 0, 0, 0, 1, 0, 0, 0}},
                  cl_float4{{0, 0, 0, 0}})
                  .data,
              untouched)
        << channels << " channels";
  }
}

TEST_F(GeometryUtilsTest, UpscalingOnesDarkensOnlyTheBorder) {
  // A 4 x 4 image of ones with one channel and pitch 4.
  Image ones{4, 4, 4, 1, std::vector<float>(16, 1.0f)};
  const Image out = Run("opencl_geometry_resize_linear_f32", ones, 8, 8, 0);
  // The corner samples (-0.25, -0.25). Only the tap with weight 0.75 * 0.75 = 0.5625 is inside;
  // the other taps read 0.
  EXPECT_FLOAT_EQ(out.at(0, 0, 0), 0.5625f);
  // Sampling at x = 0.25 is inside horizontally, so only the vertical weight of 0.75 remains.
  EXPECT_FLOAT_EQ(out.at(1, 0, 0), 0.75f);
  // (1.25, 1.75) has all four taps inside, so the sample is exactly 1.
  EXPECT_FLOAT_EQ(out.at(3, 4, 0), 1.0f);
}

TEST_F(GeometryUtilsTest, AreaResizeOfTwoByTwoBlocksIsTheirMean) {
  Image src{4, 4, 4, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const Image out = Run("opencl_geometry_resize_area_f32", src, 2, 2, 0);
  // Each output covers one 2 x 2 block: (1 + 2 + 5 + 6) / 4 = 3.5.
  EXPECT_FLOAT_EQ(out.at(0, 0, 0), 3.5f);
  EXPECT_FLOAT_EQ(out.at(1, 0, 0), 5.5f);
  EXPECT_FLOAT_EQ(out.at(0, 1, 0), 11.5f);
  EXPECT_FLOAT_EQ(out.at(1, 1, 0), 13.5f);
}

TEST_F(GeometryUtilsTest, AffineIdentityAndHalfPixelShift) {
  const Image src = MakeImage(7, 5, 3, 0, 9);
  const cl_float4 border = {{10.0f, 20.0f, 30.0f, 0.0f}};
  // The identity matrix must reproduce the source exactly, checked with tolerance 0.
  const Image same =
      Run("opencl_geometry_warp_affine_linear_f32", src, 7, 5, 0, cl_float8{{1, 0, 0, 0, 1, 0, 0, 0}}, border);
  ExpectMatches(same, src, 0.0f);
  const Image shifted =
      Run("opencl_geometry_warp_affine_linear_f32", src, 7, 5, 0, cl_float8{{1, 0, -0.5f, 0, 1, 0, 0, 0}}, border);
  for (int c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(shifted.at(0, 2, c), 0.5f * (border.s[c] + src.at(0, 2, c)));
    EXPECT_FLOAT_EQ(shifted.at(3, 2, c), 0.5f * (src.at(2, 2, c) + src.at(3, 2, c)));
  }
}

TEST_F(GeometryUtilsTest, DownsampleOddEdgesAverageWhatIsThere) {
  // 5 x 3 with values 1 to 15 row by row; the last column and the last row have no neighbour to
  // pair with.
  Image src{5, 3, 5, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  const Image out = Run("opencl_geometry_downsample2x_box_f32", src, 3, 2, 0);
  EXPECT_FLOAT_EQ(out.at(2, 0, 0), 7.5f);   // (5 + 10) / 2
  EXPECT_FLOAT_EQ(out.at(0, 1, 0), 11.5f);  // (11 + 12) / 2
  EXPECT_FLOAT_EQ(out.at(2, 1, 0), 15.0f);  // the corner copies one pixel
}

}  // namespace
}  // namespace varnix::test
