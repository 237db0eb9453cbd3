/*
 * Builds double-precision reference colour maths for the kernel tests. Small 3x3 matrix helpers
 * feed RgbToXyz, which scales each primary's XYZ column so that RGB (1, 1, 1) lands on the white,
 * and Bradford, which scales cone-like responses from one white to another. RgbToRgb and the Oklab
 * conversions chain these together. The scalar transfer functions come as encode/decode pairs, and
 * Mix64 with CounterHash give a 64-bit hash of three counters. No function keeps state, so calls
 * may come in any order.
 */
#include "opencl/kernels/colour_reference.h"

#include <algorithm>
#include <cmath>

namespace varnix::test {

// Row-major matrix times a column vector: out[r] is the dot product of row r with v.
Vec3 Apply(const Mat3& m, const Vec3& v) {
  Vec3 out{};
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
  return out;
}

// Row-by-column product; out starts zeroed so the k loop can accumulate. Applied to a vector,
// Multiply(a, b) acts as b first, then a.
Mat3 Multiply(const Mat3& a, const Mat3& b) {
  Mat3 out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) out[r][c] += a[r][k] * b[k][c];
  return out;
}

// Inverse as adjugate over determinant, with the determinant expanded along the first row. Nothing
// checks for a zero determinant, so a singular matrix yields infinities or NaNs.
Mat3 Inverse(const Mat3& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Mat3 out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // The cofactor of element (c, r) is read transposed, so out is the adjugate. Wrapping the
      // indices mod 3 gives each 2x2 minor its sign without a separate sign term. For example, r =
      // 0, c = 1 gives (m[2][1]*m[0][2] - m[2][2]*m[0][1]) / det, which is the negated cofactor of
      // m[1][0].
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  return out;
}

// XYZ of a chromaticity at Y = 1: X = x / y and Z = (1 - x - y) / y. For D65 this gives about
// (0.9505, 1, 1.0891). A y of 0 divides by zero.
Vec3 WhiteXyz(Chromaticity w) { return {w.x / w.y, 1.0, (1.0 - w.x - w.y) / w.y}; }

Mat3 RgbToXyz(const Primaries& p) {
  const Chromaticity cs[3] = {p.r, p.g, p.b};
  Mat3 columns{};
  // Each column holds one primary's XYZ at unit Y, before scaling.
  for (int c = 0; c < 3; ++c) {
    const Vec3 xyz = WhiteXyz(cs[c]);
    for (int r = 0; r < 3; ++r) columns[r][c] = xyz[r];
  }
  // Solves columns * scale = white XYZ, so the weighted primaries sum to the white at Y = 1 when
  // RGB is (1, 1, 1).
  const Vec3 scale = Apply(Inverse(columns), WhiteXyz(p.white));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) columns[r][c] *= scale[c];
  return columns;
}

Mat3 Bradford(Chromaticity from, Chromaticity to) {
  // Bradford cone-response matrix, the space in which white adaptation is a gain per channel.
  const Mat3 b{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  const Vec3 s = Apply(b, WhiteXyz(from)), d = Apply(b, WhiteXyz(to));
  // Diagonal gain taking the source white's response to the destination white's; equal whites give
  // the identity.
  const Mat3 gain{{{d[0] / s[0], 0, 0}, {0, d[1] / s[1], 0}, {0, 0, d[2] / s[2]}}};
  // Read right to left: into cone space, scale by the gain, then back to XYZ.
  return Multiply(Inverse(b), Multiply(gain, b));
}

Mat3 RgbToRgb(const Primaries& from, const Primaries& to) {
  // from's RGB to XYZ, adapt the white, then leave through the inverse of to's RGB-to-XYZ.
  return Multiply(Inverse(RgbToXyz(to)), Multiply(Bradford(from.white, to.white), RgbToXyz(from)));
}

// The curve runs on |x| and copysign restores the sign, so negative inputs mirror the positive
// ones. At or below 0.0031308 the curve is linear with slope 12.92.
double SrgbEncode(double x) {
  const double a = std::abs(x);
  return std::copysign(a <= 0.0031308 ? 12.92 * a : 1.055 * std::pow(a, 1 / 2.4) - 0.055, x);
}

// Inverse of SrgbEncode with the same mirroring. The 0.04045 breakpoint is the encoded value of
// 0.0031308 (0.0031308 * 12.92 ≈ 0.04045).
double SrgbDecode(double y) {
  const double a = std::abs(y);
  return std::copysign(a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4), y);
}

namespace {
// PQ exponents and coefficients, kept as exact ratios. PqDecode undoes each step of PqEncode in
// reverse order.
constexpr double kM1 = 2610.0 / 16384, kM2 = 2523.0 / 4096 * 128, kC1 = 3424.0 / 4096, kC2 = 2413.0 / 4096 * 32,
                 kC3 = 2392.0 / 4096 * 32;
}

double PqEncode(double x) {
  // The clamp makes inputs above 1.0 encode as 1, and negative inputs encode as 0 does.
  const double p = std::pow(std::clamp(x, 0.0, 1.0), kM1);
  return std::pow((kC1 + kC2 * p) / (1 + kC3 * p), kM2);
}

double PqDecode(double y) {
  const double p = std::pow(std::clamp(y, 0.0, 1.0), 1 / kM2);
  // max(p - kC1, 0) stops codes below the curve's zero point from giving a negative base to the
  // fractional power, so those codes decode to 0.
  return std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1 / kM1);
}

double AcesCctEncode(double x) {
  // A linear toe up to 0.0078125, then log2. The pieces meet at that point: (log2(0.0078125) +
  // 9.72) / 17.52 = 2.72 / 17.52 ≈ 0.155251, and the linear piece gives the same value.
  return x <= 0.0078125 ? 10.5402377416545 * x + 0.0729055341958355 : (std::log2(x) + 9.72) / 17.52;
}

double AcesCctDecode(double y) {
  // 0.155251141552511 is the encoded value of 0.0078125, so each branch inverts the matching
  // branch of AcesCctEncode.
  return y <= 0.155251141552511 ? (y - 0.0729055341958355) / 10.5402377416545 : std::exp2(y * 17.52 - 9.72);
}

namespace {
const Mat3 kOklabM1{{{0.8189330101, 0.3618667424, -0.1288597137},
                     {0.0329845436, 0.9293118715, 0.0361456387},
                     {0.0482003018, 0.2643662691, 0.6338517070}}};
const Mat3 kOklabM2{{{0.2104542553, 0.7936177850, -0.0040720468},
                     {1.9779984951, -2.4285922050, 0.4505937099},
                     {0.0259040371, 0.7827717662, -0.8086757660}}};

// AP1 goes to XYZ under its own white, then is adapted from kAcesWhite to D65 so the Oklab
// matrices receive D65 XYZ. The matrix is rebuilt on every call.
Mat3 Ap1ToXyzD65() { return Multiply(Bradford(kAcesWhite, kD65), RgbToXyz(kAp1)); }
}  // namespace

Vec3 OklabFromAp1(const Vec3& ap1) {
  // AP1 to XYZ D65, then to LMS through the first Oklab matrix.
  Vec3 lms = Apply(kOklabM1, Apply(Ap1ToXyzD65(), ap1));
  // cbrt keeps negative LMS values negative instead of producing NaN.
  for (double& v : lms) v = std::cbrt(v);
  return Apply(kOklabM2, lms);
}

Vec3 Ap1FromOklab(const Vec3& lab) {
  // Runs OklabFromAp1 backwards: invert the second matrix, cube, then undo the first matrix and
  // the AP1 transform. All inverses are recomputed on every call.
  Vec3 lms = Apply(Inverse(kOklabM2), lab);
  for (double& v : lms) v = v * v * v;
  return Apply(Inverse(Ap1ToXyzD65()), Apply(Inverse(kOklabM1), lms));
}

std::uint64_t Mix64(std::uint64_t x) {
  // Xor-shift and multiply rounds spread the input bits across the whole word; x = 0 still maps to
  // 0.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t CounterHash(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
  // b is offset and mixed on its own, then xored with the offset a. c is added after scaling by
  // kGolden, and a final Mix64 spreads the combination. Unsigned arithmetic wraps, so no input can
  // overflow.
  const std::uint64_t h = Mix64(b + 0xD1B54A32D192ED03ull);
  return Mix64(((a + kGolden) ^ h) + c * kGolden);
}

}  // namespace varnix::test
