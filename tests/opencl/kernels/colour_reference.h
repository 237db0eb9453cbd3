// Host references for the edit-graph kernels, derived from first principles rather than from the kernels'
// constants: RGB/XYZ matrices from primaries and whites with Bradford adaptation, the transfer functions, Oklab
// from its published XYZ matrices, and the counter hash of the random-number module.
#pragma once

#include <array>
#include <cstdint>

namespace varnix::test {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

struct Chromaticity {
  double x, y;
};

constexpr Chromaticity kD65{0.3127, 0.3290};
constexpr Chromaticity kD50{0.34567, 0.35850};
constexpr Chromaticity kAcesWhite{0.32168, 0.33767};

struct Primaries {
  Chromaticity r, g, b, white;
};

constexpr Primaries kAp1{{0.713, 0.293}, {0.165, 0.830}, {0.128, 0.044}, kAcesWhite};
constexpr Primaries kRec709{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, kD65};
constexpr Primaries kP3D65{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, kD65};
constexpr Primaries kRec2020{{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, kD65};

Vec3 Apply(const Mat3& m, const Vec3& v);
Mat3 Multiply(const Mat3& a, const Mat3& b);
Mat3 Inverse(const Mat3& m);
Vec3 WhiteXyz(Chromaticity white);
Mat3 RgbToXyz(const Primaries& p);
Mat3 Bradford(Chromaticity from, Chromaticity to);
// Linear RGB of `from` to linear RGB of `to`, adapting whites with Bradford.
Mat3 RgbToRgb(const Primaries& from, const Primaries& to);

double SrgbEncode(double x);  // mirrors negatives
double SrgbDecode(double y);
double PqEncode(double x);  // 1.0 = 10000 cd/m2
double PqDecode(double y);
double AcesCctEncode(double x);
double AcesCctDecode(double y);

// Oklab of linear AP1, through XYZ D65.
Vec3 OklabFromAp1(const Vec3& ap1);
Vec3 Ap1FromOklab(const Vec3& lab);

std::uint64_t Mix64(std::uint64_t x);
std::uint64_t CounterHash(std::uint64_t a, std::uint64_t b, std::uint64_t c);

}  // namespace varnix::test
