// Lens correction of RGBA float images (four floats per pixel, rows `pitch` pixels apart).
// edit_geometry_lens_vignetting_rgba32f(image, pitch, params): in place, gain 1 / (1 + k1 r^2 + k2 r^4
//   + k3 r^6) on red, green and blue; alpha kept.
// edit_geometry_lens_warp_rgba32f(src, src_pitch, dst, dst_pitch, params): for every destination pixel,
//   scale, projection change, distortion and lateral chromatic aberration map it to source positions that
//   are Lanczos-3 sampled (edge-clamped taps, ringing clamp, border coverage); the circle crop clears
//   alpha outside the inscribed circle.
// Both take the 268-byte LensCalibGpuParams record by value and run one work-item per pixel over a 2-D
// range of the image's size: bounds, coverage and edge clamping come from the image, never from the
// record's width and height, so a record bound to another size cannot leave pixels out or read past
// the buffer.

#if defined(cl_khr_fp64)
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
typedef double proj_real;
#define LENS_PI M_PI
#else
typedef float proj_real;
#define LENS_PI M_PI_F
#endif

// Same layout as the host's LensCalibGpuParams: 4-byte fields only, so no implicit padding; the
// reserved block is spelled out as ints.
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
LENS_STATIC_CHECK(tca_model, __builtin_offsetof(LensCalibGpuParams, tca_model) == 88);
LENS_STATIC_CHECK(tca_terms, __builtin_offsetof(LensCalibGpuParams, tca_terms) == 92);
LENS_STATIC_CHECK(vignetting_terms, __builtin_offsetof(LensCalibGpuParams, vignetting_terms) == 144);
LENS_STATIC_CHECK(crop, __builtin_offsetof(LensCalibGpuParams, crop) == 160);
LENS_STATIC_CHECK(apply_vignetting, __builtin_offsetof(LensCalibGpuParams, apply_vignetting) == 180);
LENS_STATIC_CHECK(scale, __builtin_offsetof(LensCalibGpuParams, scale) == 216);
LENS_STATIC_CHECK(distortion_only, __builtin_offsetof(LensCalibGpuParams, distortion_only) == 256);
LENS_STATIC_CHECK(reserved_flag, __builtin_offsetof(LensCalibGpuParams, reserved_flag) == 264);
#endif

#define LENS_PROJ_RECTILINEAR 1
#define LENS_PROJ_FISHEYE 2
#define LENS_PROJ_PANORAMIC 3
#define LENS_PROJ_EQUIRECTANGULAR 4
#define LENS_PROJ_ORTHOGRAPHIC 5
#define LENS_PROJ_STEREOGRAPHIC 6
#define LENS_PROJ_EQUISOLID 7
#define LENS_PROJ_THOBY 8

// A coordinate this far out lies outside any image: its coverage is 0.
#define LENS_NO_SOURCE 1.6e16

inline float2 PixelToNormalized(float x, float y, const LensCalibGpuParams* p) {
  return (float2)(x * p->norm_scale - p->center_x, y * p->norm_scale - p->center_y);
}

inline float2 NormalizedToPixel(float2 n, const LensCalibGpuParams* p) {
  return (float2)((n.x + p->center_x) * p->inv_norm_scale, (n.y + p->center_y) * p->inv_norm_scale);
}

inline float2 ApplyScaleAndPerspective(float2 n, const LensCalibGpuParams* p) {
  if (fabs(p->scale) > 1e-8f) {
    const float inv = 1.0f / p->scale;
    n *= inv;
  }
  return n;
}

// Longitude and latitude of the point n of a `type` projection; false when it has no source.
inline bool ConvertProjectionToERect(int type, proj_real nx, proj_real ny, proj_real* lambda, proj_real* phi) {
  const proj_real r = hypot(nx, ny);
  proj_real theta;
  switch (type) {
    case LENS_PROJ_RECTILINEAR:
      *lambda = atan2(nx, (proj_real)1);
      *phi = atan2(ny, sqrt((proj_real)1 + nx * nx));
      return true;
    case LENS_PROJ_PANORAMIC:
      *lambda = nx;
      *phi = atan(ny);
      return true;
    case LENS_PROJ_STEREOGRAPHIC: {
      if (r <= (proj_real)1e-8) {
        *lambda = 0;
        *phi = 0;
        return true;
      }
      const proj_real c = (proj_real)2 * atan(r / (proj_real)2);
      *lambda = atan2(nx * sin(c), r * cos(c));
      *phi = asin(ny * sin(c) / r);
      return true;
    }
    case LENS_PROJ_FISHEYE:
      theta = r;
      break;
    case LENS_PROJ_ORTHOGRAPHIC:
      theta = r >= (proj_real)1 ? LENS_PI / 2 : asin(r);
      break;
    case LENS_PROJ_EQUISOLID:
      // r >= 2 lies outside the projection's domain.
      if (r >= (proj_real)2) return false;
      theta = (proj_real)2 * asin(r / (proj_real)2);
      break;
    case LENS_PROJ_THOBY:
      if (r > (proj_real)1.47) return false;
      theta = asin(r / (proj_real)1.47) / (proj_real)0.713;
      break;
    default:  // equirectangular and unknown values
      *lambda = nx;
      *phi = ny;
      return true;
  }
  if (theta <= (proj_real)1e-8 || r <= (proj_real)1e-8) {
    *lambda = 0;
    *phi = 0;
    return true;
  }
  const proj_real s = sin(theta) / r;
  const proj_real X = s * nx;
  const proj_real Y = s * ny;
  const proj_real Z = cos(theta);
  *lambda = atan2(X, Z);
  *phi = asin(clamp(Y, (proj_real)-1, (proj_real)1));
  return true;
}

// The point of a `type` projection at longitude lambda and latitude phi; false when it has no source.
inline bool ConvertERectToProjection(int type, proj_real lambda, proj_real phi, proj_real* ox, proj_real* oy) {
  const proj_real pi = LENS_PI;
  if (type == LENS_PROJ_RECTILINEAR) {
    proj_real psi = pi / 2 - phi;
    if (psi < 0) {
      psi = -psi;
      lambda += pi;
    } else if (psi > pi) {
      psi = 2 * pi - psi;
      lambda += pi;
    }
    *ox = tan(lambda);
    *oy = (proj_real)1 / (tan(psi) * cos(lambda));
    return true;
  }
  if (type == LENS_PROJ_PANORAMIC) {
    *ox = lambda;
    *oy = tan(phi);
    return true;
  }
  if (type < LENS_PROJ_FISHEYE || type > LENS_PROJ_THOBY || type == LENS_PROJ_EQUIRECTANGULAR) {
    *ox = lambda;
    *oy = phi;
    return true;
  }
  const proj_real X = cos(phi) * sin(lambda);
  const proj_real Y = sin(phi);
  const proj_real Z = cos(phi) * cos(lambda);
  const proj_real h = hypot(X, Y);
  proj_real f;
  switch (type) {
    case LENS_PROJ_FISHEYE:
      if (h <= (proj_real)1e-8) {
        *ox = 0;
        *oy = 0;
        return true;
      }
      f = acos(clamp(Z, (proj_real)-1, (proj_real)1)) / h;
      break;
    case LENS_PROJ_ORTHOGRAPHIC:
      f = 1;
      break;
    case LENS_PROJ_STEREOGRAPHIC:
      // The antipode has no finite image.
      if (fabs((proj_real)1 + Z) <= (proj_real)1e-8) return false;
      f = (proj_real)2 / ((proj_real)1 + Z);
      break;
    case LENS_PROJ_EQUISOLID:
      if (fabs((proj_real)1 + Z) <= (proj_real)1e-8) return false;
      f = sqrt((proj_real)2 / ((proj_real)1 + Z));
      break;
    default:  // Thoby
      if (h <= (proj_real)1e-8) {
        *ox = 0;
        *oy = 0;
        return true;
      }
      f = (proj_real)1.47 * sin((proj_real)0.713 * acos(clamp(Z, (proj_real)-1, (proj_real)1))) / h;
      break;
  }
  *ox = f * X;
  *oy = f * Y;
  return true;
}

inline float2 ApplyProjectionTransform(float2 n, const LensCalibGpuParams* p) {
  const int target = p->target_projection;
  const int lens = p->lens_projection;
  if (!p->apply_projection || target == 0 || lens == 0 || target == lens) return n;
  proj_real lambda, phi, ox, oy;
  if (!ConvertProjectionToERect(target, (proj_real)n.x, (proj_real)n.y, &lambda, &phi) ||
      !ConvertERectToProjection(lens, lambda, phi, &ox, &oy)) {
    return (float2)((float)LENS_NO_SOURCE, (float)LENS_NO_SOURCE);
  }
  return (float2)((float)ox, (float)oy);
}

inline float2 ApplyDistortion(float2 n, const LensCalibGpuParams* p) {
  if (!p->apply_distortion) return n;
  const float r2 = n.x * n.x + n.y * n.y;
  float factor;
  switch (p->distortion_model) {
    case 1:
      factor = 1.0f + p->distortion_terms[0] * r2;
      break;
    case 2:
      factor = 1.0f + p->distortion_terms[0] * r2 + p->distortion_terms[1] * r2 * r2;
      break;
    case 3: {
      const float r = sqrt(r2);
      factor = 1.0f + p->distortion_terms[0] * r2 * r + p->distortion_terms[1] * r2 + p->distortion_terms[2] * r;
      break;
    }
    default:
      return n;
  }
  return n * factor;
}

inline void ApplyTca(float2 g, const LensCalibGpuParams* p, float2* red, float2* blue) {
  *red = g;
  *blue = g;
  if (!p->apply_tca) return;
  const float* t = p->tca_terms;
  if (p->tca_model == 1) {
    *red = g * t[0];
    *blue = g * t[1];
  } else if (p->tca_model == 2) {
    const float rho = sqrt(g.x * g.x + g.y * g.y);
    *red = g * (t[0] + t[2] * rho + t[4] * rho * rho);
    *blue = g * (t[1] + t[3] * rho + t[5] * rho * rho);
  }
}

inline float Lanczos3Weight(float t, float sin_pi_t, float sin_pi_t_3) {
  const float a = fabs(t);
  if (a < 1e-5f) return 1.0f;
  if (a >= 3.0f) return 0.0f;
  // sin(pi t) sin(pi t / 3) is even in t, so the signed sines give the product of the |t| ones.
  return 3.0f * sin_pi_t * sin_pi_t_3 / (M_PI_F * M_PI_F * t * t);
}

// sin(x) for |x| <= pi / 2 and cos(x) for |x| <= pi / 3 by their Taylor series (errors below 1e-7),
// inline so that nothing in the sampling calls out.
inline float SinSmall(float x) {
  const float x2 = x * x;
  return x * fma(x2, fma(x2, fma(x2, fma(x2, fma(x2, -2.5052108e-8f, 2.7557319e-6f), -1.9841270e-4f), 8.3333333e-3f),
                         -1.6666667e-1f),
                 1.0f);
}

inline float CosSmall(float x) {
  const float x2 = x * x;
  return fma(x2, fma(x2, fma(x2, fma(x2, fma(x2, -2.7557319e-7f, 2.4801587e-5f), -1.3888889e-3f), 4.1666667e-2f), -0.5f),
             1.0f);
}

// Weights of the six taps floor(c) - 2 ... floor(c) + 3, normalised to sum 1. The taps lie at
// t = f + 2 - i with f = c - floor(c): their sines follow from sin(pi f), sin(pi f / 3) and cos(pi f / 3)
// by the angle-sum rules, so one sine and one sine-cosine pair serve all six.
inline void Lanczos3Weights(float c, float base, float w[6]) {
  const float f = c - base;
  const float sp = SinSmall(M_PI_F * fmin(f, 1.0f - f));  // sin(pi f) = sin(pi (1 - f))
  const float a = f * (M_PI_F / 3.0f);
  const float sin_a = SinSmall(a);
  const float cos_a = CosSmall(a);
  const float h = 0.5f * sin_a;
  const float r = 0.86602540378f * cos_a;  // sin(pi / 3) cos(a)
  w[0] = Lanczos3Weight(f + 2.0f, sp, r - h);
  w[1] = Lanczos3Weight(f + 1.0f, -sp, h + r);
  w[2] = Lanczos3Weight(f, sp, sin_a);
  w[3] = Lanczos3Weight(f - 1.0f, -sp, h - r);
  w[4] = Lanczos3Weight(f - 2.0f, sp, -h - r);
  w[5] = Lanczos3Weight(f - 3.0f, -sp, -sin_a);
  const float inv = 1.0f / (w[0] + w[1] + w[2] + w[3] + w[4] + w[5]);
  for (int i = 0; i < 6; ++i) w[i] *= inv;
}

inline float BorderCoverage(float c, float size) {
  return clamp(fmin(c + 1.0f, size - c), 0.0f, 1.0f);
}

// Where a sample at pos reads, and with which weights; false (and coverage 0) when it reads nothing.
typedef struct {
  float coverage;
  int x0;
  int y0;
  int col[6];
  int row[6];
  float wx[6];
  float wy[6];
} LanczosFootprint;

inline bool Lanczos3Footprint(float2 pos, int pitch, int cols, int rows, LanczosFootprint* fp) {
  // Non-finite positions (a projection or distortion that ran away) have no source.
  if (!isfinite(pos.x) || !isfinite(pos.y)) return false;
  fp->coverage = BorderCoverage(pos.x, (float)cols) * BorderCoverage(pos.y, (float)rows);
  if (!(fp->coverage > 0.0f)) return false;
  const float fx0 = floor(pos.x);
  const float fy0 = floor(pos.y);
  fp->x0 = (int)fx0;
  fp->y0 = (int)fy0;
  Lanczos3Weights(pos.x, fx0, fp->wx);
  Lanczos3Weights(pos.y, fy0, fp->wy);
  // Edge-clamped tap positions (ReadClamped), as element offsets of columns and rows.
  for (int i = 0; i < 6; ++i) {
    fp->col[i] = clamp(fp->x0 - 2 + i, 0, cols - 1);
    fp->row[i] = clamp(fp->y0 - 2 + i, 0, rows - 1) * pitch;
  }
  return true;
}

// The Lanczos-3 value of all four channels at the footprint, clamped per channel to the range of the four
// pixels around the position (taps 2 and 3 on both axes) against ringing, times the coverage.
inline float4 Lanczos3Sample(__global const float4* img, const LanczosFootprint* fp) {
  float4 acc = (float4)(0.0f);
  float4 lo = (float4)(INFINITY);
  float4 hi = (float4)(-INFINITY);
  for (int j = 0; j < 6; ++j) {
    __global const float4* line = img + fp->row[j];
    float4 sum = (float4)(0.0f);
    for (int i = 0; i < 6; ++i) {
      const float4 v = line[fp->col[i]];
      sum = fma((float4)(fp->wx[i]), v, sum);
      if ((i == 2 || i == 3) && (j == 2 || j == 3)) {
        lo = fmin(lo, v);
        hi = fmax(hi, v);
      }
    }
    acc = fma((float4)(fp->wy[j]), sum, acc);
  }
  return clamp(acc, lo, hi) * fp->coverage;
}

// The same for one channel only.
inline float Lanczos3SampleChannel(__global const float4* img, const LanczosFootprint* fp, int channel) {
  __global const float* base = (__global const float*)img + channel;
  float acc = 0.0f;
  float lo = INFINITY;
  float hi = -INFINITY;
  for (int j = 0; j < 6; ++j) {
    __global const float* line = base + 4 * fp->row[j];
    float sum = 0.0f;
    for (int i = 0; i < 6; ++i) {
      const float v = line[4 * fp->col[i]];
      sum = fma(fp->wx[i], v, sum);
      if ((i == 2 || i == 3) && (j == 2 || j == 3)) {
        lo = fmin(lo, v);
        hi = fmax(hi, v);
      }
    }
    acc = fma(fp->wy[j], sum, acc);
  }
  return clamp(acc, lo, hi) * fp->coverage;
}

// The crop rectangle (left, right, top, bottom) in pixels of the crop frame; empty when the frame is.
inline float4 ResolveCropRectPxDevice(const LensCalibGpuParams* p) {
  const float W = (float)p->crop_frame_width;
  const float H = (float)p->crop_frame_height;
  if (p->crop_frame_width < 1 || p->crop_frame_height < 1) return (float4)(0.0f);
  float l, r, t, b;
  if (p->crop_frame_width >= p->crop_frame_height) {
    l = p->crop[0] * W;
    r = p->crop[1] * W;
    t = p->crop[2] * H;
    b = p->crop[3] * H;
  } else {
    l = p->crop[2] * W;
    r = p->crop[3] * W;
    t = p->crop[0] * H;
    b = p->crop[1] * H;
  }
  return (float4)(fmin(l, r), fmax(l, r), fmin(t, b), fmax(t, b));
}

inline float4 ApplyCircleCropAlpha(float4 value, int x, int y, const LensCalibGpuParams* p) {
  const float4 rect = ResolveCropRectPxDevice(p);
  const float cx = 0.5f * (rect.s0 + rect.s1);
  const float cy = 0.5f * (rect.s2 + rect.s3);
  const float radius = 0.5f * fmin(rect.s1 - rect.s0, rect.s3 - rect.s2);
  const float dx = (float)x + 0.5f - cx;
  const float dy = (float)y + 0.5f - cy;
  if (radius > 1e-8f && dx * dx + dy * dy > radius * radius) value.w = 0.0f;
  return value;
}

__kernel void edit_geometry_lens_vignetting_rgba32f(__global float4* image, int pitch, LensCalibGpuParams params) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  const float2 n = PixelToNormalized((float)x, (float)y, &params);
  const float r2 = n.x * n.x + n.y * n.y;
  const float* k = params.vignetting_terms;
  const float v = fma(r2, fma(r2, fma(r2, k[2], k[1]), k[0]), 1.0f);
  const float gain = fabs(v) > 1e-8f ? 1.0f / v : 1.0f;
  __global float4* px = image + (size_t)y * (size_t)pitch + (size_t)x;
  const float4 value = *px;
  *px = (float4)(value.xyz * gain, value.w);
}

__kernel void edit_geometry_lens_warp_rgba32f(__global const float4* src, int src_pitch, __global float4* dst,
                                              int dst_pitch, LensCalibGpuParams params) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  const int cols = (int)get_global_size(0);
  const int rows = (int)get_global_size(1);
  float2 n = PixelToNormalized((float)x, (float)y, &params);
  n = ApplyScaleAndPerspective(n, &params);
  n = ApplyProjectionTransform(n, &params);
  const float2 g = ApplyDistortion(n, &params);
  float2 red, blue;
  ApplyTca(g, &params, &red, &blue);
  LanczosFootprint fp;
  float4 out = (float4)(0.0f);
  if (Lanczos3Footprint(NormalizedToPixel(g, &params), src_pitch, cols, rows, &fp)) out = Lanczos3Sample(src, &fp);
  if (params.apply_tca) {
    // Only the red sample's red and the blue sample's blue are kept.
    out.x = Lanczos3Footprint(NormalizedToPixel(red, &params), src_pitch, cols, rows, &fp)
                ? Lanczos3SampleChannel(src, &fp, 0)
                : 0.0f;
    out.z = Lanczos3Footprint(NormalizedToPixel(blue, &params), src_pitch, cols, rows, &fp)
                ? Lanczos3SampleChannel(src, &fp, 2)
                : 0.0f;
  }
  if (params.apply_circle_crop) out = ApplyCircleCropAlpha(out, x, y, &params);
  dst[(size_t)y * (size_t)dst_pitch + (size_t)x] = out;
}
