/*
 * Computes on the CPU, pixel by pixel, what the lens-correction passes produce, all driven by one
 * read-only LensCalibGpuParams. The warp maps each destination pixel to normalised coordinates and
 * undoes the scale. It can then convert between projections through longitude and latitude, and
 * applies the radial distortion polynomial and per-channel TCA factors before mapping back to
 * source pixels. ReferenceWarp samples the source there with a normalised Lanczos-3 kernel,
 * clamped against ringing and faded by edge coverage, and can blank alpha outside a crop circle.
 * The overshoot and lensfun-difference helpers reuse the same positions and sampler.
 */
#include "opencl/kernels/lens_calib_reference.h"

#include <algorithm>
#include <cmath>

namespace varnix::test {
namespace {

// Written to both coordinates when a projection has no source point. After scaling back to pixels
// it lies so far outside any frame that the sample comes out as transparent black, through either
// the non-finite check or zero coverage.
constexpr double kNoSource = 1.6e16;
constexpr double kPi = 3.14159265358979323846;

struct Vec {
  float x;
  float y;
};

// center_x and center_y are stored already multiplied by norm_scale, so subtracting them puts the
// optical centre at 0. ReferenceWarpPositions undoes this with (g + center) * inv_norm_scale.
Vec Normalized(int x, int y, const LensCalibGpuParams& p) {
  return {static_cast<float>(x) * p.norm_scale - p.center_x, static_cast<float>(y) * p.norm_scale - p.center_y};
}

// Target projection -> (longitude, latitude); false when the point has no source.
bool ToERect(int type, double x, double y, double& lambda, double& phi) {
  // r is the distance from the centre in normalised units; the fisheye branches below turn it into
  // the angle theta from the optical axis.
  const double r = std::hypot(x, y);
  double theta = 0.0;
  switch (static_cast<LensCalibProjectionType>(type)) {
    // The point is the ray (x, y, 1): longitude atan(x), and latitude measured against the ray's
    // length in the x-z plane.
    case LensCalibProjectionType::Rectilinear:
      lambda = std::atan2(x, 1.0);
      phi = std::atan2(y, std::sqrt(1.0 + x * x));
      return true;
    case LensCalibProjectionType::Panoramic:
      lambda = x;
      phi = std::atan(y);
      return true;
    case LensCalibProjectionType::FisheyeStereographic: {
      // The stereographic angle from the axis is c; this branch avoids dividing by r = 0.
      if (r <= 1e-8) {
        lambda = phi = 0.0;
        return true;
      }
      const double c = 2.0 * std::atan(r / 2.0);
      lambda = std::atan2(x * std::sin(c), r * std::cos(c));
      phi = std::asin(y * std::sin(c) / r);
      return true;
    }
    // Equidistant fisheye: the radius is the angle itself.
    case LensCalibProjectionType::Fisheye: theta = r; break;
    // Past r = 1 asin has no value, so the angle is held at 90 degrees.
    case LensCalibProjectionType::FisheyeOrthographic: theta = r >= 1.0 ? kPi / 2.0 : std::asin(r); break;
    case LensCalibProjectionType::FisheyeEquisolid:
      // asin(r / 2) exists only up to r = 2, so radii at or beyond it have no source.
      if (r >= 2.0) return false;
      theta = 2.0 * std::asin(r / 2.0);
      break;
    case LensCalibProjectionType::FisheyeThoby:
      // Past 1.47 the asin argument exceeds 1.
      if (r > 1.47) return false;
      theta = std::asin(r / 1.47) / 0.713;
      break;
    // Unknown types pass the coordinates through unchanged.
    default:
      lambda = x;
      phi = y;
      return true;
  }
  // On the axis the direction x / r is undefined, so the centre maps to longitude and latitude 0.
  if (theta <= 1e-8) {
    lambda = phi = 0.0;
    return true;
  }
  // Unit vector at angle theta from +Z in the direction of (x, y). Example, Fisheye with (0.5, 0):
  // theta is 0.5, X ≈ 0.479 and Z ≈ 0.878, so lambda is 0.5 and phi is 0.
  const double X = std::sin(theta) * x / r;
  const double Y = std::sin(theta) * y / r;
  const double Z = std::cos(theta);
  lambda = std::atan2(X, Z);
  phi = std::asin(Y);
  return true;
}

// Longitude and latitude to the lens projection's normalised coordinates; returns false where that
// projection has no image of the direction.
bool FromERect(int type, double lambda, double phi, double& ox, double& oy) {
  // Unit direction vector; h is its distance from the optical (Z) axis.
  const double X = std::cos(phi) * std::sin(lambda);
  const double Y = std::sin(phi);
  const double Z = std::cos(phi) * std::cos(lambda);
  const double h = std::hypot(X, Y);
  switch (static_cast<LensCalibProjectionType>(type)) {
    case LensCalibProjectionType::Rectilinear: {
      // psi is the colatitude. Folding it into [0, pi] while turning the longitude by pi keeps the
      // tangents on the same ray; for lambda = 0 the result reduces to oy = tan(phi).
      double psi = kPi / 2.0 - phi;
      if (psi < 0.0) {
        psi = -psi;
        lambda += kPi;
      } else if (psi > kPi) {
        psi = 2.0 * kPi - psi;
        lambda += kPi;
      }
      ox = std::tan(lambda);
      oy = 1.0 / (std::tan(psi) * std::cos(lambda));
      return true;
    }
    case LensCalibProjectionType::Fisheye:
      if (h <= 1e-8) {
        ox = oy = 0.0;
        return true;
      }
      // acos(Z) is the angle from the axis, laid out as the radius along the direction (X, Y) / h.
      ox = std::acos(Z) * X / h;
      oy = std::acos(Z) * Y / h;
      return true;
    case LensCalibProjectionType::Panoramic:
      ox = lambda;
      oy = std::tan(phi);
      return true;
    case LensCalibProjectionType::FisheyeOrthographic:
      // The orthographic radius is the sine of the angle, which X and Y already are.
      ox = X;
      oy = Y;
      return true;
    case LensCalibProjectionType::FisheyeStereographic:
      // Z = -1 is the direction straight behind the lens, where 1 + Z vanishes.
      if (std::fabs(1.0 + Z) <= 1e-8) return false;
      ox = 2.0 / (1.0 + Z) * X;
      oy = 2.0 / (1.0 + Z) * Y;
      return true;
    case LensCalibProjectionType::FisheyeEquisolid:
      if (std::fabs(1.0 + Z) <= 1e-8) return false;
      // The radius here is sqrt(2 (1 - Z)), which is 2 sin(theta / 2).
      ox = std::sqrt(2.0 / (1.0 + Z)) * X;
      oy = std::sqrt(2.0 / (1.0 + Z)) * Y;
      return true;
    case LensCalibProjectionType::FisheyeThoby:
      if (h <= 1e-8) {
        ox = oy = 0.0;
        return true;
      }
      // Radius 1.47 sin(0.713 theta), the inverse of the mapping in ToERect.
      ox = 1.47 * std::sin(0.713 * std::acos(Z)) * X / h;
      oy = 1.47 * std::sin(0.713 * std::acos(Z)) * Y / h;
      return true;
    default:
      ox = lambda;
      oy = phi;
      return true;
  }
}

// sinc(t) * sinc(t / 3) written out. It returns exactly 1 near 0 to avoid 0/0, and 0 from |t| = 3
// on, so at most six taps per axis are nonzero.
double Lanczos3(double t) {
  const double a = std::fabs(t);
  if (a < 1e-5) return 1.0;
  if (a >= 3.0) return 0.0;
  return 3.0 * std::sin(kPi * a) * std::sin(kPi * a / 3.0) / (kPi * kPi * t * t);
}

// Ramps from 0 at c = -1 to 1 at c = 0, and back to 0 at c = size. With size 10: c = -0.25 gives
// 0.75, c = 4 gives 1 and c = 9.5 gives 0.5.
double Coverage(double c, double size) { return std::clamp(std::min(c + 1.0, size - c), 0.0, 1.0); }

// Edge replication: taps beyond the frame reuse the nearest border pixel.
const Rgba& Clamped(const RgbaImage& img, int x, int y) {
  return img.at(std::clamp(x, 0, img.width - 1), std::clamp(y, 0, img.height - 1));
}

}  // namespace

void ReferenceVignetting(RgbaImage& image, const LensCalibGpuParams& p) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const Vec n = Normalized(x, y, p);
      const double r2 = static_cast<double>(n.x) * n.x + static_cast<double>(n.y) * n.y;
      const double v =
          1.0 + p.vignetting_terms[0] * r2 + p.vignetting_terms[1] * r2 * r2 + p.vignetting_terms[2] * r2 * r2 * r2;
      const double gain = std::fabs(v) > 1e-8 ? 1.0 / v : 1.0;
      Rgba& px = image.at(x, y);
      for (int c = 0; c < 3; ++c) px[c] = static_cast<float>(px[c] * gain);
    }
  }
}

SourcePositions ReferenceWarpPositions(int x, int y, const LensCalibGpuParams& p) {
  Vec n = Normalized(x, y, p);
  // Dividing by scale zooms the image; a scale near 0 is skipped rather than inverted.
  if (std::fabs(p.scale) > 1e-8f) {
    const float inv = 1.0f / p.scale;
    n.x *= inv;
    n.y *= inv;
  }
  // Runs only when enabled, when both types are set (0 means none) and when they differ. The
  // target's point goes to longitude and latitude and back out in the lens's projection.
  if (p.apply_projection && p.target_projection != 0 && p.lens_projection != 0 &&
      p.target_projection != p.lens_projection) {
    double lambda = 0.0, phi = 0.0, ox = 0.0, oy = 0.0;
    if (ToERect(p.target_projection, n.x, n.y, lambda, phi) && FromERect(p.lens_projection, lambda, phi, ox, oy)) {
      n = {static_cast<float>(ox), static_cast<float>(oy)};
    } else {
      n = {static_cast<float>(kNoSource), static_cast<float>(kNoSource)};
    }
  }
  // Single precision from here on, as the kernels compute it.
  float g[2] = {n.x, n.y};
  // Radial factor on both coordinates. Model 1 is 1 + k0 r², model 2 adds k1 r⁴, and model 3 is k0
  // r³ + k1 r² + k2 r + 1; other values keep 1. Example: k0 = -0.05 at r² = 0.4 in model 1 gives
  // 0.98.
  if (p.apply_distortion) {
    const float r2 = g[0] * g[0] + g[1] * g[1];
    const float r = std::sqrt(r2);
    const float* k = p.distortion_terms;
    float factor = 1.0f;
    switch (p.distortion_model) {
      case 1: factor = 1.0f + k[0] * r2; break;
      case 2: factor = 1.0f + k[0] * r2 + k[1] * r2 * r2; break;
      case 3: factor = 1.0f + k[0] * r2 * r + k[1] * r2 + k[2] * r; break;
      default: break;
    }
    g[0] *= factor;
    g[1] *= factor;
  }
  float red_factor = 1.0f, blue_factor = 1.0f;
  // Scales the distorted green position about the centre per channel: model 1 with fixed factors,
  // model 2 with a quadratic in the green radius rho. A red factor of 1.001 samples red 0.1%
  // farther out.
  if (p.apply_tca) {
    const float* t = p.tca_terms;
    if (p.tca_model == 1) {
      red_factor = t[0];
      blue_factor = t[1];
    } else if (p.tca_model == 2) {
      const float rho = std::sqrt(g[0] * g[0] + g[1] * g[1]);
      red_factor = t[0] + t[2] * rho + t[4] * rho * rho;
      blue_factor = t[1] + t[3] * rho + t[5] * rho * rho;
    }
  }
  SourcePositions out{};
  // Back to source pixels, the inverse of Normalized.
  for (int i = 0; i < 2; ++i) {
    const float center = i == 0 ? p.center_x : p.center_y;
    out.green[i] = (g[i] + center) * p.inv_norm_scale;
    out.red[i] = (g[i] * red_factor + center) * p.inv_norm_scale;
    out.blue[i] = (g[i] * blue_factor + center) * p.inv_norm_scale;
  }
  return out;
}

// Distance outside [0, width - 1] × [0, height - 1] over all three channels. A red x of -0.3 gives
// 0.3; a position well inside gives a negative value.
double ReferenceOvershootAt(int x, int y, const LensCalibGpuParams& p) {
  const SourcePositions s = ReferenceWarpPositions(x, y, p);
  double worst = -INFINITY;
  for (const double* pos : {s.red, s.green, s.blue}) {
    worst = std::max({worst, -pos[0], pos[0] - (p.width - 1), -pos[1], pos[1] - (p.height - 1)});
  }
  return worst;
}

// Covers the top and bottom rows, then the left and right columns; corners are visited twice,
// which leaves the maximum unchanged. With no border pixels the result stays -INFINITY.
double ReferenceBorderOvershoot(const LensCalibGpuParams& p) {
  double worst = -INFINITY;
  for (int x = 0; x < p.width; ++x) {
    worst = std::max({worst, ReferenceOvershootAt(x, 0, p), ReferenceOvershootAt(x, p.height - 1, p)});
  }
  for (int y = 0; y < p.height; ++y) {
    worst = std::max({worst, ReferenceOvershootAt(0, y, p), ReferenceOvershootAt(p.width - 1, y, p)});
  }
  return worst;
}

Rgba ReferenceLanczos3Sample(const RgbaImage& src, double px, double py) {
  // NaN or infinite positions give transparent black; the negated coverage test also catches a NaN
  // coverage.
  if (!std::isfinite(px) || !std::isfinite(py)) return {0, 0, 0, 0};
  const double coverage = Coverage(px, src.width) * Coverage(py, src.height);
  if (!(coverage > 0.0)) return {0, 0, 0, 0};
  // Six taps per axis, from x0 - 2 to x0 + 3. Example: px = 2.25 gives x0 = 2 and distances 2.25,
  // 1.25, 0.25, -0.75, -1.75 and -2.75.
  const int x0 = static_cast<int>(std::floor(px));
  const int y0 = static_cast<int>(std::floor(py));
  double wx[6], wy[6], sx = 0.0, sy = 0.0;
  for (int i = 0; i < 6; ++i) {
    wx[i] = Lanczos3(px - (x0 + i - 2));
    wy[i] = Lanczos3(py - (y0 + i - 2));
    // The sums normalise the weights to add up to 1, so a flat image stays flat.
    sx += wx[i];
    sy += wy[i];
  }
  Rgba out{};
  for (int c = 0; c < 4; ++c) {
    double acc = 0.0;
    for (int j = 0; j < 6; ++j) {
      for (int i = 0; i < 6; ++i) acc += wx[i] / sx * wy[j] / sy * Clamped(src, x0 + i - 2, y0 + j - 2)[c];
    }
    // The result is held within the range of the four pixels around the position, which removes
    // ringing. Coverage then scales every channel, alpha included.
    const float a = Clamped(src, x0, y0)[c], b = Clamped(src, x0 + 1, y0)[c];
    const float d = Clamped(src, x0, y0 + 1)[c], e = Clamped(src, x0 + 1, y0 + 1)[c];
    acc = std::clamp(acc, static_cast<double>(std::min({a, b, d, e})), static_cast<double>(std::max({a, b, d, e})));
    out[c] = static_cast<float>(acc * coverage);
  }
  return out;
}

RgbaImage ReferenceWarp(const RgbaImage& src, const LensCalibGpuParams& p) {
  // The destination uses a pitch equal to its width.
  RgbaImage dst{src.width, src.height, src.width, std::vector<Rgba>(static_cast<size_t>(src.width) * src.height)};
  // Crop frame in pixels: landscape frames take (left, right) from crop[0..1], portrait from crop[2..3].
  const float W = static_cast<float>(p.crop_frame_width), H = static_cast<float>(p.crop_frame_height);
  const bool landscape = p.crop_frame_width >= p.crop_frame_height;
  const float h0 = (landscape ? p.crop[0] : p.crop[2]) * W, h1 = (landscape ? p.crop[1] : p.crop[3]) * W;
  const float v0 = (landscape ? p.crop[2] : p.crop[0]) * H, v1 = (landscape ? p.crop[3] : p.crop[1]) * H;
  const bool frame_ok = p.crop_frame_width >= 1 && p.crop_frame_height >= 1;
  const double cx = 0.5 * (h0 + h1), cy = 0.5 * (v0 + v1);
  // The circle is centred on the crop rectangle, with radius half its shorter side. A frame with
  // zero width or height gives radius 0, which turns the crop off below.
  const double radius = frame_ok ? 0.5 * std::min(std::fabs(h1 - h0), std::fabs(v1 - v0)) : 0.0;
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      const SourcePositions pos = ReferenceWarpPositions(x, y, p);
      // Green and alpha come from the green position. With TCA on, red and blue come from separate
      // samples at their own positions, each keeping only its own channel.
      Rgba value = ReferenceLanczos3Sample(src, pos.green[0], pos.green[1]);
      if (p.apply_tca) {
        value[0] = ReferenceLanczos3Sample(src, pos.red[0], pos.red[1])[0];
        value[2] = ReferenceLanczos3Sample(src, pos.blue[0], pos.blue[1])[2];
      }
      if (p.apply_circle_crop && radius > 1e-8) {
        // Pixel centres sit at +0.5. Outside the circle only alpha is zeroed; the colour stays.
        const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
        if (dx * dx + dy * dy > radius * radius) value[3] = 0.0f;
      }
      dst.at(x, y) = value;
    }
  }
  return dst;
}

double LargestDifferenceToLensfunSampling(const RgbaImage& source, const std::vector<float>& lensfun_coords,
                                          const std::function<float(int x, int y, int c)>& value) {
  const int w = source.width, h = source.height;
  double worst = 0.0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Six floats per pixel, ordered red x/y, green x/y, blue x/y, so channel c reads lf[2c] and
      // lf[2c + 1].
      const float* lf = &lensfun_coords[(static_cast<size_t>(y) * w + x) * 6];
      for (int c = 0; c < 3; ++c) {
        const float px = lf[2 * c], py = lf[2 * c + 1];
        // Skipped positions add nothing, so if every position is skipped the result is 0.
        if (px < 1.5f || py < 1.5f || px > w - 2.5f || py > h - 2.5f) continue;
        const float want = ReferenceLanczos3Sample(source, px, py)[c];
        worst = std::max(worst, static_cast<double>(std::fabs(value(x, y, c) - want)));
      }
    }
  }
  return worst;
}

}  // namespace varnix::test
