// Lens-correction mathematics shared by the CUDA kernels (cuda_lens_calib_ops.cu, both backends), the
// OpenCL program "edit_geometry_lens_calib" (this file comes before lens_calib.cl) and host code, so that
// every path computes the same correction with the same arithmetic. Written in the subset OpenCL C and
// CUDA C++ both accept: scalar floats, plain structs, records passed by pointer, float functions named
// as in C (fmaf, sqrtf, ...; mapped to the overloaded names under OpenCL), the projection in double
// where the device has it.
//
// Coordinates: a pixel (x, y) maps to n = (x s - center_x, y s - center_y), s = norm_scale, in units of
// the real focal length. The warp divides n by the scale, changes the projection, applies distortion
// (the green position) and lateral chromatic aberration (red and blue), and samples the source there
// with Lanczos-3 (edge-clamped taps, a clamp to the four nearest pixels against ringing, and a coverage
// that fades the last pixel beyond the border).
#ifndef VARNIX_LENS_CALIB_MATH_H
#define VARNIX_LENS_CALIB_MATH_H

#ifdef __OPENCL_VERSION__

#if defined(cl_khr_fp64)
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
typedef double lens_real;
#else
typedef float lens_real;
#endif
// Inlined everywhere (PoCL otherwise calls the weight and tap functions per work-item), and the short
// fixed loops unrolled, so that weights and tap offsets stay in registers.
#define LENS_FN static inline __attribute__((always_inline))
#define LENS_GLOBAL __global
#define LENS_UNROLL _Pragma("unroll")
#define LENS_MATH_BEGIN
#define LENS_MATH_END
#define fmaf fma
#define fabsf fabs
#define sqrtf sqrt
#define floorf floor

// The host's LensCalibGpuParams: 4-byte fields only, so no implicit padding; the reserved bytes as ints.
typedef struct {
  int version;
  int width;
  int height;
  int crop_frame_width;
  int crop_frame_height;
  float norm_scale;
  float inv_norm_scale;
  float center_x;
  float center_y;
  float crop_factor;
  float focal_length;
  float real_focal_length;
  float lens_center_x;
  float lens_center_y;
  int lens_projection;
  int target_projection;
  int distortion_model;
  float distortion_terms[5];
  int tca_model;
  float tca_terms[12];
  int vignetting_model;
  float vignetting_terms[3];
  int crop_mode;
  float crop[4];
  int reserved_mode;
  int apply_vignetting;
  int apply_distortion;
  int apply_tca;
  int apply_projection;
  int apply_crop;
  int apply_circle_crop;
  int manual_scale;
  int auto_scale;
  float manual_scale_value;
  float scale;
  int reserved[9];
  int distortion_only;
  int vignetting_only;
  int reserved_flag;
} LensCalibGpuParams;

#define LENS_STATIC_CHECK(name, condition) typedef char lens_check_##name[(condition) ? 1 : -1]
LENS_STATIC_CHECK(size, sizeof(LensCalibGpuParams) == 268);
#if defined(__clang__)
LENS_STATIC_CHECK(norm_scale, __builtin_offsetof(LensCalibGpuParams, norm_scale) == 20);
LENS_STATIC_CHECK(lens_projection, __builtin_offsetof(LensCalibGpuParams, lens_projection) == 56);
LENS_STATIC_CHECK(distortion_terms, __builtin_offsetof(LensCalibGpuParams, distortion_terms) == 68);
LENS_STATIC_CHECK(tca_terms, __builtin_offsetof(LensCalibGpuParams, tca_terms) == 92);
LENS_STATIC_CHECK(vignetting_terms, __builtin_offsetof(LensCalibGpuParams, vignetting_terms) == 144);
LENS_STATIC_CHECK(crop, __builtin_offsetof(LensCalibGpuParams, crop) == 160);
LENS_STATIC_CHECK(apply_vignetting, __builtin_offsetof(LensCalibGpuParams, apply_vignetting) == 180);
LENS_STATIC_CHECK(scale, __builtin_offsetof(LensCalibGpuParams, scale) == 216);
LENS_STATIC_CHECK(reserved_flag, __builtin_offsetof(LensCalibGpuParams, reserved_flag) == 264);
#endif

#else  // CUDA C++ (nvcc or the host backend) and host C++

#include <math.h>

#include "edit/runtime/lens/lens_calib_gpu_params.h"
#include "include/gpu/cuda_portability.h"

typedef double lens_real;
#if defined(__CUDACC__)
#define LENS_FN __host__ __device__ __forceinline__
#else
#define LENS_FN inline __attribute__((always_inline))
#endif
#define LENS_GLOBAL
#if defined(__CUDA_ARCH__)
#define LENS_UNROLL _Pragma("unroll")
#else
#define LENS_UNROLL _Pragma("GCC unroll 8")
#endif
#define LENS_MATH_BEGIN \
  namespace varnix {    \
  namespace lens_math {
#define LENS_MATH_END \
  }                   \
  }

#endif

LENS_MATH_BEGIN

#define LENS_PROJ_RECTILINEAR 1
#define LENS_PROJ_FISHEYE 2
#define LENS_PROJ_PANORAMIC 3
#define LENS_PROJ_EQUIRECTANGULAR 4
#define LENS_PROJ_ORTHOGRAPHIC 5
#define LENS_PROJ_STEREOGRAPHIC 6
#define LENS_PROJ_EQUISOLID 7
#define LENS_PROJ_THOBY 8

// A coordinate this far out lies outside any image: its coverage is 0.
#define LENS_NO_SOURCE 1.6e16f
#define LENS_PI_F 3.14159265358979323846f
#define LENS_PI ((lens_real)3.14159265358979323846)

typedef struct {
  float x;
  float y;
} LensPoint;

typedef struct {
  float r;
  float g;
  float b;
  float a;
} LensRgba;

// Where the three colours of an output pixel come from, in source pixels.
typedef struct {
  LensPoint red;
  LensPoint green;
  LensPoint blue;
} LensSourcePositions;

LENS_FN LensPoint LensPointMake(float x, float y) {
  LensPoint p;
  p.x = x;
  p.y = y;
  return p;
}

// fminf and fmaxf, except that only a NaN first argument gives way to the second (a NaN second one
// passes through); the host compiler calls libm for fminf and fmaxf, these compile to one instruction.
LENS_FN float LensMinF(float a, float b) { return a < b ? a : b; }
LENS_FN float LensMaxF(float a, float b) { return a > b ? a : b; }

LENS_FN LensPoint PixelToNormalized(float x, float y, const LensCalibGpuParams* p) {
  return LensPointMake(x * p->norm_scale - p->center_x, y * p->norm_scale - p->center_y);
}

LENS_FN LensPoint NormalizedToPixel(LensPoint n, const LensCalibGpuParams* p) {
  return LensPointMake((n.x + p->center_x) * p->inv_norm_scale, (n.y + p->center_y) * p->inv_norm_scale);
}

LENS_FN LensPoint ApplyScaleAndPerspective(LensPoint n, const LensCalibGpuParams* p) {
  if (fabsf(p->scale) > 1e-8f) {
    const float inv = 1.0f / p->scale;
    n.x *= inv;
    n.y *= inv;
  }
  return n;
}

// Longitude and latitude of the point (nx, ny) of a `type` projection; 0 when it has no source.
LENS_FN int ConvertProjectionToERect(int type, lens_real nx, lens_real ny, lens_real* lambda, lens_real* phi) {
  const lens_real r = hypot(nx, ny);
  lens_real theta;
  switch (type) {
    case LENS_PROJ_RECTILINEAR:
      *lambda = atan2(nx, (lens_real)1);
      *phi = atan2(ny, sqrt((lens_real)1 + nx * nx));
      return 1;
    case LENS_PROJ_PANORAMIC:
      *lambda = nx;
      *phi = atan(ny);
      return 1;
    case LENS_PROJ_STEREOGRAPHIC: {
      // At the centre the direction is undefined; the centre maps to the axis.
      if (r <= (lens_real)1e-8) {
        *lambda = 0;
        *phi = 0;
        return 1;
      }
      const lens_real c = (lens_real)2 * atan(r / (lens_real)2);
      *lambda = atan2(nx * sin(c), r * cos(c));
      *phi = asin(ny * sin(c) / r);
      return 1;
    }
    case LENS_PROJ_FISHEYE: theta = r; break;
    case LENS_PROJ_ORTHOGRAPHIC: theta = r >= (lens_real)1 ? LENS_PI / 2 : asin(r); break;
    case LENS_PROJ_EQUISOLID:
      // r >= 2 lies outside the projection's domain.
      if (r >= (lens_real)2) return 0;
      theta = (lens_real)2 * asin(r / (lens_real)2);
      break;
    case LENS_PROJ_THOBY:
      if (r > (lens_real)1.47) return 0;
      theta = asin(r / (lens_real)1.47) / (lens_real)0.713;
      break;
    default:  // equirectangular and unknown values
      *lambda = nx;
      *phi = ny;
      return 1;
  }
  if (theta <= (lens_real)1e-8 || r <= (lens_real)1e-8) {
    *lambda = 0;
    *phi = 0;
    return 1;
  }
  const lens_real s = sin(theta) / r;
  const lens_real X = s * nx;
  const lens_real Y = s * ny;
  const lens_real Z = cos(theta);
  *lambda = atan2(X, Z);
  *phi = asin(fmin(fmax(Y, (lens_real)-1), (lens_real)1));
  return 1;
}

// The point of a `type` projection at longitude lambda and latitude phi; 0 when it has no source.
LENS_FN int ConvertERectToProjection(int type, lens_real lambda, lens_real phi, lens_real* ox, lens_real* oy) {
  if (type == LENS_PROJ_RECTILINEAR) {
    // Fold the colatitude into [0, pi]; points behind the lens are not rejected.
    lens_real psi = LENS_PI / 2 - phi;
    if (psi < 0) {
      psi = -psi;
      lambda += LENS_PI;
    } else if (psi > LENS_PI) {
      psi = 2 * LENS_PI - psi;
      lambda += LENS_PI;
    }
    *ox = tan(lambda);
    *oy = (lens_real)1 / (tan(psi) * cos(lambda));
    return 1;
  }
  if (type == LENS_PROJ_PANORAMIC) {
    *ox = lambda;
    *oy = tan(phi);
    return 1;
  }
  if (type < LENS_PROJ_FISHEYE || type > LENS_PROJ_THOBY || type == LENS_PROJ_EQUIRECTANGULAR) {
    *ox = lambda;
    *oy = phi;
    return 1;
  }
  const lens_real X = cos(phi) * sin(lambda);
  const lens_real Y = sin(phi);
  const lens_real Z = cos(phi) * cos(lambda);
  const lens_real h = hypot(X, Y);
  lens_real f;
  switch (type) {
    case LENS_PROJ_FISHEYE:
      if (h <= (lens_real)1e-8) {
        *ox = 0;
        *oy = 0;
        return 1;
      }
      f = acos(fmin(fmax(Z, (lens_real)-1), (lens_real)1)) / h;
      break;
    case LENS_PROJ_ORTHOGRAPHIC: f = 1; break;
    case LENS_PROJ_STEREOGRAPHIC:
      // The antipode has no finite image.
      if (fabs((lens_real)1 + Z) <= (lens_real)1e-8) return 0;
      f = (lens_real)2 / ((lens_real)1 + Z);
      break;
    case LENS_PROJ_EQUISOLID:
      if (fabs((lens_real)1 + Z) <= (lens_real)1e-8) return 0;
      f = sqrt((lens_real)2 / ((lens_real)1 + Z));
      break;
    default:  // Thoby
      if (h <= (lens_real)1e-8) {
        *ox = 0;
        *oy = 0;
        return 1;
      }
      f = (lens_real)1.47 * sin((lens_real)0.713 * acos(fmin(fmax(Z, (lens_real)-1), (lens_real)1))) / h;
      break;
  }
  *ox = f * X;
  *oy = f * Y;
  return 1;
}

LENS_FN LensPoint ApplyProjectionTransform(LensPoint n, const LensCalibGpuParams* p) {
  const int target = p->target_projection;
  const int lens = p->lens_projection;
  if (!p->apply_projection || target == 0 || lens == 0 || target == lens) return n;
  lens_real lambda, phi, ox, oy;
  if (!ConvertProjectionToERect(target, (lens_real)n.x, (lens_real)n.y, &lambda, &phi) ||
      !ConvertERectToProjection(lens, lambda, phi, &ox, &oy)) {
    return LensPointMake(LENS_NO_SOURCE, LENS_NO_SOURCE);
  }
  return LensPointMake((float)ox, (float)oy);
}

LENS_FN LensPoint ApplyDistortion(LensPoint n, const LensCalibGpuParams* p) {
  if (!p->apply_distortion) return n;
  const float r2 = n.x * n.x + n.y * n.y;
  const float* k = p->distortion_terms;
  float factor;
  switch (p->distortion_model) {
    case 1: factor = fmaf(k[0], r2, 1.0f); break;
    case 2: factor = fmaf(r2, fmaf(k[1], r2, k[0]), 1.0f); break;
    case 3: {
      const float r = sqrtf(r2);
      factor = fmaf(r, fmaf(r, fmaf(k[0], r, k[1]), k[2]), 1.0f);
      break;
    }
    default: return n;
  }
  n.x *= factor;
  n.y *= factor;
  return n;
}

// Red and blue positions from the green one g (all normalised).
LENS_FN void ApplyTca(LensPoint g, const LensCalibGpuParams* p, LensPoint* red, LensPoint* blue) {
  float kr = 1.0f;
  float kb = 1.0f;
  if (p->apply_tca) {
    const float* t = p->tca_terms;
    if (p->tca_model == 1) {
      kr = t[0];
      kb = t[1];
    } else if (p->tca_model == 2) {
      const float rho = sqrtf(g.x * g.x + g.y * g.y);
      kr = fmaf(rho, fmaf(t[4], rho, t[2]), t[0]);
      kb = fmaf(rho, fmaf(t[5], rho, t[3]), t[1]);
    }
  }
  *red = LensPointMake(g.x * kr, g.y * kr);
  *blue = LensPointMake(g.x * kb, g.y * kb);
}

// The three source positions of output pixel (x, y).
LENS_FN LensSourcePositions LensWarpSourcePositions(float x, float y, const LensCalibGpuParams* p) {
  LensPoint n = PixelToNormalized(x, y, p);
  n = ApplyScaleAndPerspective(n, p);
  n = ApplyProjectionTransform(n, p);
  const LensPoint g = ApplyDistortion(n, p);
  LensPoint red, blue;
  ApplyTca(g, p, &red, &blue);
  LensSourcePositions out;
  out.red = NormalizedToPixel(red, p);
  out.green = NormalizedToPixel(g, p);
  out.blue = NormalizedToPixel(blue, p);
  return out;
}

// 1 / (1 + k1 r^2 + k2 r^4 + k3 r^6) at output pixel (x, y); 1 where the polynomial is about 0.
LENS_FN float LensVignettingGain(float x, float y, const LensCalibGpuParams* p) {
  const LensPoint n = PixelToNormalized(x, y, p);
  const float r2 = n.x * n.x + n.y * n.y;
  const float* k = p->vignetting_terms;
  const float v = fmaf(r2, fmaf(r2, fmaf(r2, k[2], k[1]), k[0]), 1.0f);
  return fabsf(v) > 1e-8f ? 1.0f / v : 1.0f;
}

// sin(x) for |x| <= pi / 2 and cos(x) for |x| <= pi / 3 by their Taylor series (errors below 1e-7), so
// that both compilers evaluate the same polynomial.
LENS_FN float LensSinSmall(float x) {
  const float x2 = x * x;
  return x * fmaf(x2,
                  fmaf(x2, fmaf(x2, fmaf(x2, fmaf(x2, -2.5052108e-8f, 2.7557319e-6f), -1.9841270e-4f), 8.3333333e-3f),
                       -1.6666667e-1f),
                  1.0f);
}

LENS_FN float LensCosSmall(float x) {
  const float x2 = x * x;
  return fmaf(
      x2, fmaf(x2, fmaf(x2, fmaf(x2, fmaf(x2, -2.7557319e-7f, 2.4801587e-5f), -1.3888889e-3f), 4.1666667e-2f), -0.5f),
      1.0f);
}

// Weights of the six taps base - 2 ... base + 3 for position c (base = floor(c)), in proportion to
// L(t) = 3 sin(pi t) sin(pi t / 3) / (pi^2 t^2) (L = 1 within 1e-5 of a tap, 0 from |t| = 3 on); returns
// their sum, by which the caller normalises. The factor 3 / pi^2 cancels there, so it is left out. The
// taps lie at t = f + 2 - i with f = c - base: by the angle-sum rules one sine and one sine-cosine pair
// give all six numerators, and one division gives all six 1 / t^2 (through the reciprocal of their
// product).
LENS_FN float Lanczos3Weights(float c, float base, float w[6]) {
  const float f = c - base;
  const float sp = LensSinSmall(LENS_PI_F * LensMinF(f, 1.0f - f));  // sin(pi f) = sin(pi (1 - f))
  const float a = f * (LENS_PI_F / 3.0f);
  const float sin_a = LensSinSmall(a);
  const float cos_a = LensCosSmall(a);
  const float h = 0.5f * sin_a;
  const float r = 0.86602540378f * cos_a;  // sin(pi / 3) cos(a)
  const float t[6] = {f + 2.0f, f + 1.0f, f, f - 1.0f, f - 2.0f, f - 3.0f};
  // sin(pi t) sin(pi t / 3) of each tap; the product is even in t.
  const float numerator[6] = {sp * (r - h), -sp * (h + r), sp * sin_a, -sp * (h - r), sp * (-h - r), -sp * -sin_a};
  // t^2 kept away from 0 (the tap at the position takes its limit below).
  float u[6];
  LENS_UNROLL
  for (int i = 0; i < 6; ++i) u[i] = LensMaxF(t[i] * t[i], 1e-10f);
  float prefix[6];
  prefix[0] = u[0];
  LENS_UNROLL
  for (int i = 1; i < 6; ++i) prefix[i] = prefix[i - 1] * u[i];
  float rest = 1.0f / prefix[5];  // 1 / (u[0] ... u[i]) as i falls
  float inv_u[6];
  LENS_UNROLL
  for (int i = 5; i > 0; --i) {
    inv_u[i] = rest * prefix[i - 1];
    rest *= u[i];
  }
  inv_u[0] = rest;
  float sum = 0.0f;
  LENS_UNROLL
  for (int i = 0; i < 6; ++i) {
    const float magnitude = fabsf(t[i]);
    const float value = numerator[i] * inv_u[i];
    w[i] = magnitude < 1e-5f ? LENS_PI_F * LENS_PI_F / 3.0f : (magnitude >= 3.0f ? 0.0f : value);
    sum += w[i];
  }
  return sum;
}

LENS_FN int LensClampIndex(int i, int last) { return i < 0 ? 0 : (i > last ? last : i); }

// clamp(min(c + 1, size - c), 0, 1): 1 inside, fading over the pixel beyond each border.
LENS_FN float BorderCoverage(float c, int size) {
  return LensMinF(LensMaxF(LensMinF(c + 1.0f, (float)size - c), 0.0f), 1.0f);
}

// Where a sample reads and with which weights. Taps are edge-clamped (ReadClamped): `col` holds float
// offsets of the six columns, `row` of the six rows, in a buffer of `cols` x `rows` pixels. The weights
// are not normalised: a sum of taps times `norm` is the normalised value.
typedef struct {
  float coverage;
  float norm;
  int col[6];
  int row[6];
  float wx[6];
  float wy[6];
} LensFootprint;

// 0 (nothing to read) when the position has no coverage; non-finite positions have none either.
LENS_FN int Lanczos3Footprint(LensPoint pos, int pitch_floats, int cols, int rows, LensFootprint* fp) {
  fp->coverage = BorderCoverage(pos.x, cols) * BorderCoverage(pos.y, rows);
  if (!(fp->coverage > 0.0f)) return 0;
  const float fx0 = floorf(pos.x);
  const float fy0 = floorf(pos.y);
  const int x0 = (int)fx0;
  const int y0 = (int)fy0;
  fp->norm = 1.0f / (Lanczos3Weights(pos.x, fx0, fp->wx) * Lanczos3Weights(pos.y, fy0, fp->wy));
  LENS_UNROLL
  for (int i = 0; i < 6; ++i) {
    fp->col[i] = 4 * LensClampIndex(x0 - 2 + i, cols - 1);
    fp->row[i] = LensClampIndex(y0 - 2 + i, rows - 1) * pitch_floats;
  }
  return 1;
}

// v clamped to the range of a, b, c and d.
LENS_FN float LensClampToRange(float v, float a, float b, float c, float d) {
  return LensMinF(LensMaxF(v, LensMinF(LensMinF(a, b), LensMinF(c, d))), LensMaxF(LensMaxF(a, b), LensMaxF(c, d)));
}

// One channel of the sample: the Lanczos-3 sum clamped to the channel's range over the four pixels
// around the position (taps 2 and 3 on both axes), against ringing, times the coverage.
LENS_FN float Lanczos3SampleChannel(LENS_GLOBAL const float* img, const LensFootprint* fp, int channel) {
  float acc = 0.0f;
  LENS_UNROLL
  for (int j = 0; j < 6; ++j) {
    LENS_GLOBAL const float* line = img + fp->row[j] + channel;
    float sum = 0.0f;
    LENS_UNROLL
    for (int i = 0; i < 6; ++i) sum = fmaf(fp->wx[i], line[fp->col[i]], sum);
    acc = fmaf(fp->wy[j], sum, acc);
  }
  LENS_GLOBAL const float* top = img + fp->row[2] + channel;
  LENS_GLOBAL const float* bottom = img + fp->row[3] + channel;
  return LensClampToRange(acc * fp->norm, top[fp->col[2]], top[fp->col[3]], bottom[fp->col[2]], bottom[fp->col[3]]) *
         fp->coverage;
}

// All four channels of the sample at pos in one pass over the taps (each channel summed in the same
// order as Lanczos3SampleChannel); (0, 0, 0, 0) without coverage.
LENS_FN LensRgba Lanczos3Sample(LENS_GLOBAL const float* img, int pitch_floats, int cols, int rows, LensPoint pos) {
  LensRgba out;
  out.r = out.g = out.b = out.a = 0.0f;
  LensFootprint fp;
  if (!Lanczos3Footprint(pos, pitch_floats, cols, rows, &fp)) return out;
  LENS_UNROLL
  for (int j = 0; j < 6; ++j) {
    LENS_GLOBAL const float* line = img + fp.row[j];
    LensRgba sum;
    sum.r = sum.g = sum.b = sum.a = 0.0f;
    LENS_UNROLL
    for (int i = 0; i < 6; ++i) {
      LENS_GLOBAL const float* px = line + fp.col[i];
      const float w = fp.wx[i];
      sum.r = fmaf(w, px[0], sum.r);
      sum.g = fmaf(w, px[1], sum.g);
      sum.b = fmaf(w, px[2], sum.b);
      sum.a = fmaf(w, px[3], sum.a);
    }
    const float w = fp.wy[j];
    out.r = fmaf(w, sum.r, out.r);
    out.g = fmaf(w, sum.g, out.g);
    out.b = fmaf(w, sum.b, out.b);
    out.a = fmaf(w, sum.a, out.a);
  }
  LENS_GLOBAL const float* p00 = img + fp.row[2] + fp.col[2];
  LENS_GLOBAL const float* p10 = img + fp.row[2] + fp.col[3];
  LENS_GLOBAL const float* p01 = img + fp.row[3] + fp.col[2];
  LENS_GLOBAL const float* p11 = img + fp.row[3] + fp.col[3];
  out.r = LensClampToRange(out.r * fp.norm, p00[0], p10[0], p01[0], p11[0]) * fp.coverage;
  out.g = LensClampToRange(out.g * fp.norm, p00[1], p10[1], p01[1], p11[1]) * fp.coverage;
  out.b = LensClampToRange(out.b * fp.norm, p00[2], p10[2], p01[2], p11[2]) * fp.coverage;
  out.a = LensClampToRange(out.a * fp.norm, p00[3], p10[3], p01[3], p11[3]) * fp.coverage;
  return out;
}

LENS_FN float Lanczos3SampleOneChannel(LENS_GLOBAL const float* img, int pitch_floats, int cols, int rows,
                                       LensPoint pos, int channel) {
  LensFootprint fp;
  return Lanczos3Footprint(pos, pitch_floats, cols, rows, &fp) ? Lanczos3SampleChannel(img, &fp, channel) : 0.0f;
}

// The crop rectangle (left, right, top, bottom) in pixels of the crop frame; the fractions refer to the
// landscape frame, so a portrait frame swaps the pairs. Empty for an empty frame.
typedef struct {
  float left;
  float right;
  float top;
  float bottom;
} LensCropRect;

LENS_FN LensCropRect ResolveCropRectPxDevice(const LensCalibGpuParams* p) {
  LensCropRect rect;
  rect.left = rect.right = rect.top = rect.bottom = 0.0f;
  if (p->crop_frame_width < 1 || p->crop_frame_height < 1) return rect;
  const float w = (float)p->crop_frame_width;
  const float h = (float)p->crop_frame_height;
  const int landscape = p->crop_frame_width >= p->crop_frame_height;
  const float l = (landscape ? p->crop[0] : p->crop[2]) * w;
  const float r = (landscape ? p->crop[1] : p->crop[3]) * w;
  const float t = (landscape ? p->crop[2] : p->crop[0]) * h;
  const float b = (landscape ? p->crop[3] : p->crop[1]) * h;
  rect.left = LensMinF(l, r);
  rect.right = LensMaxF(l, r);
  rect.top = LensMinF(t, b);
  rect.bottom = LensMaxF(t, b);
  return rect;
}

// Alpha 0 outside the circle inscribed in the crop rectangle; colour kept.
LENS_FN LensRgba ApplyCircleCropAlpha(LensRgba value, int x, int y, const LensCalibGpuParams* p) {
  const LensCropRect rect = ResolveCropRectPxDevice(p);
  const float cx = 0.5f * (rect.left + rect.right);
  const float cy = 0.5f * (rect.top + rect.bottom);
  const float radius = 0.5f * LensMinF(rect.right - rect.left, rect.bottom - rect.top);
  const float dx = (float)x + 0.5f - cx;
  const float dy = (float)y + 0.5f - cy;
  if (radius > 1e-8f && dx * dx + dy * dy > radius * radius) value.a = 0.0f;
  return value;
}

// The warp's output pixel (x, y) from a source of cols x rows pixels (rows pitch_floats floats apart).
LENS_FN LensRgba LensWarpPixel(LENS_GLOBAL const float* src, int pitch_floats, int cols, int rows, int x, int y,
                               const LensCalibGpuParams* p) {
  const LensSourcePositions pos = LensWarpSourcePositions((float)x, (float)y, p);
  LensRgba out;
  if (p->apply_tca) {
    // Red from the red sample, blue from the blue one, green and alpha from the green one.
    LensFootprint fp;
    const int covered = Lanczos3Footprint(pos.green, pitch_floats, cols, rows, &fp);
    out.g = covered ? Lanczos3SampleChannel(src, &fp, 1) : 0.0f;
    out.a = covered ? Lanczos3SampleChannel(src, &fp, 3) : 0.0f;
    out.r = Lanczos3SampleOneChannel(src, pitch_floats, cols, rows, pos.red, 0);
    out.b = Lanczos3SampleOneChannel(src, pitch_floats, cols, rows, pos.blue, 2);
  } else {
    out = Lanczos3Sample(src, pitch_floats, cols, rows, pos.green);
  }
  if (p->apply_circle_crop) out = ApplyCircleCropAlpha(out, x, y, p);
  return out;
}

LENS_MATH_END

#endif
