/*
 * Tests the film grain, film print and print-scan kernels against host models. CounterHash seeds
 * CellNoise, which gives unit-variance noise per integer cell; TileGrain blends cells for grain
 * sizes above 1; and Film models negative and print density as logistic curves of log exposure.
 * Grain is addressed by absolute pixel position (tile offset plus local x, y) and the shared
 * kSeed, so separately rendered tiles must produce matching values. The tests pin host hash
 * outputs, compare the device field with the host field, check variance and tile seams, and then
 * check the post-grain, print, negative-grain and scan kernels that use the field.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "opencl/kernels/gpu_dag_test_support.h"

namespace varnix::test {
namespace {

// --- host references ---------------------------------------------------------------------------------------------

double CellNoise(std::uint64_t seed, int cx, int cy, int channel) {
  // Packs cy into the high 32 bits and cx into the low 32; negative coordinates wrap through the
  // uint32 cast, so cell -1 becomes 2^32 - 1.
  const std::uint64_t cell = (std::uint64_t{static_cast<std::uint32_t>(cy)} << 32) | static_cast<std::uint32_t>(cx);
  const std::uint64_t h = CounterHash(seed, cell, static_cast<std::uint64_t>(channel));
  double sum = 0;
  // Each 16-bit slice is uniform in (0, 1) with mean 0.5 and variance 1/12. The sum of four has
  // mean 2 and variance 1/3, so (sum - 2) · √3 has mean 0 and variance 1.
  for (int i = 0; i < 4; ++i) sum += (static_cast<double>((h >> (16 * i)) & 0xFFFF) + 0.5) / 65536.0;
  return (sum - 2.0) * std::sqrt(3.0);
}

double TileGrain(std::uint64_t seed, int x, int y, int channel, double size) {
  // A size of 1 or less uses the raw per-pixel cell noise.
  if (size <= 1) return CellNoise(seed, x, y, channel);
  // Pixel centres are mapped into cell units and shifted by half a cell so that each integer cell
  // value sits at its cell centre.
  const double fx = (x + 0.5) / size - 0.5, fy = (y + 0.5) / size - 0.5;
  const int cx = static_cast<int>(std::floor(fx)), cy = static_cast<int>(std::floor(fy));
  const double tx = fx - cx, ty = fy - cy;
  const double w[4] = {(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
  const double v = w[0] * CellNoise(seed, cx, cy, channel) + w[1] * CellNoise(seed, cx + 1, cy, channel) +
                   w[2] * CellNoise(seed, cx, cy + 1, channel) + w[3] * CellNoise(seed, cx + 1, cy + 1, channel);
  // Dividing by the weights' L2 norm restores unit variance for independent cells. At tx = ty =
  // 0.5 each weight is 0.25, the norm is 0.5, and the blend is doubled.
  return v / std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2] + w[3] * w[3]);
}

struct Film {
  double neg_dmin = 0.2, neg_dmax = 2.8, neg_gamma = 0.65, neg_speed = std::log10(0.18);
  double print_dmin = 0.06, print_dmax = 3.2, print_gamma = 2.2, print_light = 1.3;

  std::vector<float> Params() const {
    return {static_cast<float>(neg_dmin),    static_cast<float>(neg_dmax),   static_cast<float>(neg_gamma),
            static_cast<float>(neg_speed),   static_cast<float>(print_dmin), static_cast<float>(print_dmax),
            static_cast<float>(print_gamma), static_cast<float>(print_light)};
  }

  // A logistic from dmin to dmax with slope gamma at e = speed; the factor 4 / (dmax - dmin) sets
  // that slope.
  static double Density(double dmin, double dmax, double gamma, double speed, double e) {
    return dmin + (dmax - dmin) / (1 + std::exp(-4 * gamma / (dmax - dmin) * (e - speed)));
  }
  double Negative(double scene) const {
    // Scene values are floored at 1e-6 before log10, so zero or negative values give the density
    // of exposure -6.
    return Density(neg_dmin, neg_dmax, neg_gamma, neg_speed, std::log10(std::max(scene, 1e-6)));
  }
  double Grain(double density, double noise, double strength) const {
    const double t = std::clamp((density - neg_dmin) / (neg_dmax - neg_dmin), 0.0, 1.0);
    // Grain amplitude follows √(t(1 - t)), which is zero at dmin and dmax. It peaks at
    // mid-density, where 2 · 0.5 makes the added grain equal to strength times the noise.
    return density + strength * 2 * std::sqrt(t * (1 - t)) * noise;
  }
  double Print(double negative_density) const {
    // A denser negative gives less print exposure and so a lower print density. The output is
    // 10^(dmin - D), which cannot exceed 1 because D ≥ print_dmin.
    return std::pow(10.0,
                    print_dmin - Density(print_dmin, print_dmax, print_gamma, 0.0, print_light - negative_density));
  }
  // Log exposure that a negative density stands for.
  double Exposure(double density) const {
    const double t = std::clamp((density - neg_dmin) / (neg_dmax - neg_dmin), 1e-6, 1 - 1e-6);
    // Inverts Negative's logistic: t = 1 / (1 + e^(-k(e - speed))) gives e = speed - ln(1/t - 1) /
    // k. Clamping t away from 0 and 1 keeps the log finite.
    return neg_speed - std::log(1 / t - 1) / (4 * neg_gamma / (neg_dmax - neg_dmin));
  }
};

constexpr std::uint64_t kSeed = 0x1234ABCD9876ull;

// --- the counter hash and the grain field ------------------------------------------------------------------------

TEST(GrainFieldTest, HostHashMatchesPublishedValues) {
  // Fixed expected outputs pin the host hash; the device is compared with this host hash in the
  // next test, so both are anchored.
  EXPECT_EQ(Mix64(0), 0u);
  EXPECT_EQ(Mix64(1), 0x5692161D100B05E5ull);
  EXPECT_EQ(CounterHash(0, 0, 0), 0xD5E26C2D02E0884Eull);
  EXPECT_EQ(CounterHash(1, 2, 3), 0x9128A48AA108D7A0ull);
}

std::vector<cl_float4> RunField(int w, int h, int tile_x, int tile_y, float size) {
  ClTestBuffer out(w * h * sizeof(cl_float4));
  cl_kernel k = DagProgram("opencl_dag_film_grain").Kernel("dag_film_grain_field");
  // The output stride equals w, and the seed goes as cl_ulong to match the kernel's 64-bit
  // argument.
  SetKernelArgs(k, out, w, h, w, cl_ulong{kSeed}, tile_x, tile_y, size);
  RunKernel2D(k, w, h);
  return out.Read<cl_float4>();
}

TEST(GrainFieldTest, DeviceFieldIsTheHostHashField) {
  // At the origin the blend reaches cells at -1, whose coordinates wrap to 2^32 - 1 in the counter.
  struct FieldCase {
    float size;
    int tile_x, tile_y;
  };
  // Size 1 checks the per-pixel path, and size 2.5 checks blending at a far offset and at the
  // origin.
  for (const FieldCase& c : {FieldCase{1.0f, 4000, 37}, FieldCase{2.5f, 4000, 37}, FieldCase{2.5f, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.size << " at " << c.tile_x << "," << c.tile_y);
    const float size = c.size;
    const int w = 13, h = 9, tile_x = c.tile_x, tile_y = c.tile_y;
    RgbaImage expected{w, h, w, std::vector<cl_float4>(w * h)};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c)
          expected.at(x, y).s[c] = static_cast<float>(TileGrain(kSeed, tile_x + x, tile_y + y, c, size));
    ExpectRgbaNear(RunField(w, h, tile_x, tile_y, size), expected, 2e-5f);
  }
}

// The right tile starts at x = 7, so its columns must equal columns 7 to 11 of the whole render
// bit for bit.
TEST(GrainFieldTest, TilesAgreeAtTheirSeams) {
  const std::vector<cl_float4> whole = RunField(12, 8, 0, 0, 3.0f);
  const std::vector<cl_float4> right = RunField(5, 8, 7, 0, 3.0f);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(right[y * 5 + x].s[c], whole[y * 12 + 7 + x].s[c]);
}

// Checks channel 0 over 65536 samples, for both the raw path and the blended path.
TEST(GrainFieldTest, UnitVarianceAtEveryGrainSize) {
  for (float size : {1.0f, 3.0f}) {
    SCOPED_TRACE(size);
    const std::vector<cl_float4> field = RunField(256, 256, 0, 0, size);
    double sum = 0, sum_sq = 0;
    for (const cl_float4& p : field) {
      sum += p.s[0];
      sum_sq += p.s[0] * p.s[0];
    }
    const double n = static_cast<double>(field.size());
    EXPECT_NEAR(sum / n, 0.0, 0.1);
    EXPECT_NEAR(sum_sq / n - (sum / n) * (sum / n), 1.0, 0.15);
  }
}

// --- post grain --------------------------------------------------------------------------------------------------

TEST(GrainPostTest, AddsLumaWeightedGrainInSrgb) {
  const RgbaImage in = RandomRgba(11, 7, 12, 0.0f, 1.0f, 73);
  const float strength = 0.08f, size = 1.5f, chroma = 0.4f;
  const int tile_x = 100, tile_y = 200;
  for (int transfer : {1, 0}) {
    SCOPED_TRACE(transfer);
    RgbaImage expected = in;
    for (int y = 0; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x) {
        cl_float4& p = expected.at(x, y);
        Vec3 v = Rgb(p);
        // Transfer 0 means linear input: grain is added to sRGB-encoded values and decoded again.
        // Transfer 1 input is already encoded.
        if (transfer == 0)
          for (double& c : v) c = SrgbEncode(c);
        const double luma = std::clamp(0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2], 0.0, 1.0);
        // The amplitude 4L(1 - L) is zero at black and white and equals strength at luma 0.5.
        const double amplitude = strength * 4 * luma * (1 - luma);
        // Channel 3 of the field is the shared monochrome grain; chroma mixes in each channel's
        // own deviation from it, and a chroma of 0 gives pure monochrome grain.
        const double mono = TileGrain(kSeed, tile_x + x, tile_y + y, 3, size);
        for (int c = 0; c < 3; ++c) {
          const double own = TileGrain(kSeed, tile_x + x, tile_y + y, c, size);
          v[c] += amplitude * (mono + chroma * (own - mono));
          if (transfer == 0) v[c] = SrgbDecode(v[c]);
        }
        p = Rgba(v, p.s[3]);
      }
    ExpectRgbaNear(RunRgbaKernel("opencl_dag_film_grain", "dag_film_grain_post", in, transfer, cl_ulong{kSeed}, tile_x,
                                 tile_y, strength, size, chroma),
                   expected, 2e-4f);
  }
}

TEST(GrainPostTest, BlackAndWhiteStayClean) {
  // Luma 0 and 1 give zero amplitude, so even with strength 0.5 the output must match exactly.
  const RgbaImage in{2, 1, 2, {{{0, 0, 0, 1}}, {{1, 1, 1, 1}}}};
  ExpectRgbaNear(
      RunRgbaKernel("opencl_dag_film_grain", "dag_film_grain_post", in, 1, cl_ulong{kSeed}, 0, 0, 0.5f, 1.0f, 1.0f), in,
      0.0f);
}

// --- film print and negative grain -------------------------------------------------------------------------------

TEST(FilmPrintTest, PrintsThroughTheGrainyNegative) {
  const Film film;
  ClTestBuffer params(film.Params());
  const RgbaImage in = RandomRgba(9, 8, 9, 0.0f, 2.0f, 79);
  const float strength = 0.04f, size = 2.0f;
  const int tile_x = 3, tile_y = 5;
  RgbaImage expected = in;
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) {
      cl_float4& p = expected.at(x, y);
      Vec3 v{};
      for (int c = 0; c < 3; ++c)
        v[c] =
            film.Print(film.Grain(film.Negative(p.s[c]), TileGrain(kSeed, tile_x + x, tile_y + y, c, size), strength));
      p = Rgba(v, p.s[3]);
    }
  ExpectRgbaNear(RunRgbaKernel("opencl_dag_film_print", "dag_film_print", in, params, cl_ulong{kSeed}, tile_x, tile_y,
                               strength, size),
                 expected, 1e-4f);
}

TEST(FilmPrintTest, BrighterSceneGivesBrighterPrintWithinTheBase) {
  ClTestBuffer params(Film{}.Params());
  RgbaImage ramp{16, 1, 16, std::vector<cl_float4>(16)};
  for (int x = 0; x < 16; ++x) {
    // Each step is 1.6 times the previous, and strength 0 removes grain, so the print must rise
    // strictly with scene value and stay at or below 1.
    const float v = 0.01f * std::pow(1.6f, static_cast<float>(x));
    ramp.at(x, 0) = {{v, v, v, 1}};
  }
  const std::vector<cl_float4> out =
      RunRgbaKernel("opencl_dag_film_print", "dag_film_print", ramp, params, cl_ulong{kSeed}, 0, 0, 0.0f, 1.0f);
  for (int x = 1; x < 16; ++x) {
    EXPECT_GT(out[x].s[1], out[x - 1].s[1]) << x;
    EXPECT_LE(out[x].s[1], 1.0f);
  }
}

TEST(FilmGrainNegativeTest, ScalesByTheExposureTheGrainyDensityStandsFor) {
  const Film film;
  ClTestBuffer params(film.Params());
  RgbaImage in = RandomRgba(10, 6, 11, 0.005f, 3.0f, 83);
  // Non-positive channels pass through untouched, and alpha is never altered.
  in.at(0, 0) = {{0.0f, -0.5f, 0.2f, 0.5f}};  // non-positive values pass through
  const float strength = 0.06f, size = 1.0f;
  // Strength 0 makes the grainy density equal d, so the scale is 10^0 and the image must come back
  // unchanged.
  for (float s : {strength, 0.0f}) {
    SCOPED_TRACE(s);
    RgbaImage expected = in;
    for (int y = 0; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x)
        for (int c = 0; c < 3; ++c) {
          float& v = expected.at(x, y).s[c];
          // The !(v > 0) test also skips NaN, which a plain v <= 0 test would not.
          if (!(v > 0)) continue;
          const double d = film.Negative(v);
          const double grainy = film.Grain(d, TileGrain(kSeed, x, y, c, size), s);
          // Scales the linear value by the exposure shift the grain represents; the base is 10
          // because Density works on log10 exposure.
          v = static_cast<float>(v * std::pow(10.0, film.Exposure(grainy) - film.Exposure(d)));
        }
    ExpectRgbaNear(
        RunRgbaKernel("opencl_dag_film_print", "dag_film_grain_negative", in, params, cl_ulong{kSeed}, 0, 0, s, size),
        expected, 2e-4f);
  }
}

TEST(FilmPrintScanTest, ScansThePrintToTheDisplay) {
  const Film film;
  ClTestBuffer params(film.Params());
  const float exposure = -0.5f;
  // DRT parameters in DrtSettings order: exposure, contrast, grey_in, grey_out, peak, compress 0,
  // primaries 1 and transfer 1. The host reference uses only the exposure, the primaries and the
  // sRGB encoding.
  ClTestBuffer drt(std::vector<float>{exposure, 1.0f, 0.18f, 0.1f, 100.0f, 0.0f, 1.0f, 1.0f});  // P3, sRGB curve
  const RgbaImage in = RandomRgba(7, 5, 8, 0.0f, 2.0f, 89);
  const Mat3 to_p3 = RgbToRgb(kAp1, kP3D65);
  const float strength = 0.03f, size = 1.0f;
  RgbaImage expected = in;
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) {
      cl_float4& p = expected.at(x, y);
      Vec3 print{};
      for (int c = 0; c < 3; ++c)
        print[c] = film.Print(
            film.Grain(film.Negative(p.s[c] * std::exp2(exposure)), TileGrain(kSeed, x, y, c, size), strength));
      Vec3 display = Apply(to_p3, print);
      // The print is clipped to [0, 1] in P3 before sRGB encoding, as in the DRT reference.
      for (double& v : display) v = SrgbEncode(std::clamp(v, 0.0, 1.0));
      p = Rgba(display, p.s[3]);
    }
  ExpectRgbaNear(
      RunRgbaKernel("opencl_dag_drt", "dag_film_print_scan", in, params, drt, cl_ulong{kSeed}, 0, 0, strength, size),
      expected, 2e-4f);
}

}  // namespace
}  // namespace varnix::test
