// Lens-correction kernels: vignetting in place, and the warp that changes the projection, removes
// distortion and lateral chromatic aberration, resamples with Lanczos-3 and cuts the circular crop.
#include <cmath>
#include <cstdlib>

#include "edit/runtime/lens/cuda/cuda_lens_calibration.h"
#include "edit/runtime/lens/lens_crop_rect.h"
#include "include/gpu/stream_keep_alive.h"
#include "log/log.h"

namespace varnix::CUDA {
namespace {

constexpr int kBlockSide = 16;
// A coordinate this far out lies outside any image: its sample has no coverage.
constexpr double kNoSource = 1.6e16;
constexpr double kPi = 3.14159265358979323846;
constexpr float kPiF = 3.14159265358979323846f;
constexpr float kThobyK1 = 1.47f;
constexpr float kThobyK2 = 0.713f;

enum Projection : int32_t {
  kRectilinear = 1,
  kFisheye = 2,
  kPanoramic = 3,
  kEquirectangular = 4,
  kOrthographic = 5,
  kStereographic = 6,
  kEquisolid = 7,
  kThoby = 8,
};

__device__ __forceinline__ float2 PixelToNormalized(int x, int y, const LensCalibGpuParams& p) {
  return make_float2(static_cast<float>(x) * p.norm_scale - p.center_x,
                     static_cast<float>(y) * p.norm_scale - p.center_y);
}

__device__ __forceinline__ float2 NormalizedToPixel(float2 n, const LensCalibGpuParams& p) {
  return make_float2((n.x + p.center_x) * p.inv_norm_scale, (n.y + p.center_y) * p.inv_norm_scale);
}

__device__ __forceinline__ float2 ApplyScaleAndPerspective(float2 n, const LensCalibGpuParams& p) {
  if (fabsf(p.scale) > 1e-8f) {
    const float inv = 1.0f / p.scale;
    n = make_float2(n.x * inv, n.y * inv);
  }
  return n;
}

// Point on the unit sphere at angle theta from the axis, in the direction of (x, y).
__device__ __forceinline__ double2 RadialToERect(double x, double y, double r, double theta) {
  if (theta <= 1e-8) return make_double2(0.0, 0.0);
  const double s = sin(theta) / r;
  const double X = s * x;
  const double Y = s * y;
  const double Z = cos(theta);
  return make_double2(atan2(X, Z), asin(fmin(fmax(Y, -1.0), 1.0)));
}

// (longitude, latitude) of a point given in the target projection.
__device__ double2 ConvertProjectionToERect(double x, double y, int32_t type) {
  const double r = hypot(x, y);
  switch (type) {
    case kRectilinear:
      return make_double2(atan2(x, 1.0), atan2(y, sqrt(1.0 + x * x)));
    case kFisheye:
      if (r <= 1e-8) return make_double2(0.0, 0.0);
      return RadialToERect(x, y, r, r);
    case kPanoramic:
      return make_double2(x, atan(y));
    case kOrthographic:
      return RadialToERect(x, y, r, r >= 1.0 ? kPi / 2 : asin(r));
    case kStereographic: {
      // At the centre the direction is undefined; the centre maps to the axis.
      if (r <= 1e-8) return make_double2(0.0, 0.0);
      const double c = 2.0 * atan(r / 2.0);
      return make_double2(atan2(x * sin(c), r * cos(c)), asin(y * sin(c) / r));
    }
    case kEquisolid:
      // Outside the projection's domain nothing maps here.
      if (r >= 2.0) return make_double2(kNoSource, kNoSource);
      return RadialToERect(x, y, r, 2.0 * asin(r / 2.0));
    case kThoby:
      if (r > kThobyK1) return make_double2(kNoSource, kNoSource);
      return RadialToERect(x, y, r, asin(r / kThobyK1) / kThobyK2);
    default:  // equirectangular and unknown types
      return make_double2(x, y);
  }
}

// A point at (longitude, latitude) in the lens projection.
__device__ double2 ConvertERectToProjection(double lambda, double phi, int32_t type) {
  const double X = cos(phi) * sin(lambda);
  const double Y = sin(phi);
  const double Z = cos(phi) * cos(lambda);
  switch (type) {
    case kRectilinear: {
      double psi = kPi / 2 - phi;
      double lam = lambda;
      if (psi < 0.0) {
        psi = -psi;
        lam += kPi;
      } else if (psi > kPi) {
        psi = 2 * kPi - psi;
        lam += kPi;
      }
      return make_double2(tan(lam), 1.0 / (tan(psi) * cos(lam)));
    }
    case kFisheye: {
      const double h = hypot(X, Y);
      if (h <= 1e-8) return make_double2(0.0, 0.0);
      const double theta = acos(fmin(fmax(Z, -1.0), 1.0));
      return make_double2(theta * X / h, theta * Y / h);
    }
    case kPanoramic:
      return make_double2(lambda, tan(phi));
    case kOrthographic:
      return make_double2(X, Y);
    case kStereographic: {
      // The antipode has no finite source.
      if (fabs(1.0 + Z) <= 1e-8) return make_double2(kNoSource, kNoSource);
      const double k = 2.0 / (1.0 + Z);
      return make_double2(k * X, k * Y);
    }
    case kEquisolid: {
      if (fabs(1.0 + Z) <= 1e-8) return make_double2(kNoSource, kNoSource);
      const double k = sqrt(2.0 / (1.0 + Z));
      return make_double2(k * X, k * Y);
    }
    case kThoby: {
      const double h = hypot(X, Y);
      if (h <= 1e-8) return make_double2(0.0, 0.0);
      const double k = kThobyK1 * sin(kThobyK2 * acos(fmin(fmax(Z, -1.0), 1.0))) / h;
      return make_double2(k * X, k * Y);
    }
    default:
      return make_double2(lambda, phi);
  }
}

__device__ __forceinline__ float2 ApplyProjectionTransform(float2 n, const LensCalibGpuParams& p) {
  if (!p.apply_projection || p.lens_projection == 0 || p.target_projection == 0 ||
      p.lens_projection == p.target_projection) {
    return n;
  }
  const double2 sphere = ConvertProjectionToERect(n.x, n.y, p.target_projection);
  if (sphere.x == kNoSource) return make_float2(static_cast<float>(kNoSource), static_cast<float>(kNoSource));
  const double2 lens = ConvertERectToProjection(sphere.x, sphere.y, p.lens_projection);
  return make_float2(static_cast<float>(lens.x), static_cast<float>(lens.y));
}

__device__ __forceinline__ float2 ApplyDistortion(float2 n, const LensCalibGpuParams& p) {
  if (!p.apply_distortion) return n;
  const float r2 = n.x * n.x + n.y * n.y;
  const float* k = p.distortion_terms;
  float factor;
  switch (p.distortion_model) {
    case 1:
      factor = __fmaf_rn(k[0], r2, 1.0f);
      break;
    case 2:
      factor = __fmaf_rn(r2, __fmaf_rn(k[1], r2, k[0]), 1.0f);
      break;
    case 3: {
      const float r = sqrtf(r2);
      factor = __fmaf_rn(r, __fmaf_rn(r, __fmaf_rn(k[0], r, k[1]), k[2]), 1.0f);
      break;
    }
    default:
      return n;
  }
  return make_float2(n.x * factor, n.y * factor);
}

__device__ __forceinline__ void ApplyTca(float2 g, const LensCalibGpuParams& p, float2& red, float2& blue) {
  red = blue = g;
  if (!p.apply_tca) return;
  const float* t = p.tca_terms;
  if (p.tca_model == 1) {
    red = make_float2(g.x * t[0], g.y * t[0]);
    blue = make_float2(g.x * t[1], g.y * t[1]);
  } else if (p.tca_model == 2) {
    const float rho = sqrtf(g.x * g.x + g.y * g.y);
    const float kr = __fmaf_rn(rho, __fmaf_rn(t[4], rho, t[2]), t[0]);
    const float kb = __fmaf_rn(rho, __fmaf_rn(t[5], rho, t[3]), t[1]);
    red = make_float2(g.x * kr, g.y * kr);
    blue = make_float2(g.x * kb, g.y * kb);
  }
}

// L(t) from sin(pi t) and sin(pi t / 3) given by the caller.
__device__ __forceinline__ float Lanczos3Weight(float t, float sin_pi_t, float sin_pi_t_3) {
  const float a = fabsf(t);
  if (a < 1e-5f) return 1.0f;
  if (a >= 3.0f) return 0.0f;
  return 3.0f * sin_pi_t * sin_pi_t_3 / (kPiF * kPiF * t * t);
}

// The six normalised weights of the taps base - 2 .. base + 3 for position `pos`. The taps lie at
// t = f + 2 - i (f = pos - base), so by the angle-sum rules three sines serve all six.
__device__ __forceinline__ void Lanczos3Weights(float pos, int base, float w[6]) {
  constexpr float kSin60 = 0.866025403784f;
  // sin(pi (2 - i) / 3) and cos(pi (2 - i) / 3) for i = 0 .. 5.
  constexpr float kSinShift[6] = {kSin60, kSin60, 0.0f, -kSin60, -kSin60, 0.0f};
  constexpr float kCosShift[6] = {-0.5f, 0.5f, 1.0f, 0.5f, -0.5f, -1.0f};
  const float f = pos - static_cast<float>(base);
  const float sin_pi_f = __sinf(kPiF * f);
  const float a = f * (kPiF / 3.0f);
  const float sin_a = __sinf(a);
  const float cos_a = __cosf(a);
  float sum = 0.0f;
  VARNIX_UNROLL
  for (int i = 0; i < 6; ++i) {
    const float sin_pi_t = (i & 1) ? -sin_pi_f : sin_pi_f;  // sin(pi f + pi (2 - i))
    const float sin_pi_t_3 = __fmaf_rn(sin_a, kCosShift[i], cos_a * kSinShift[i]);
    w[i] = Lanczos3Weight(f + static_cast<float>(2 - i), sin_pi_t, sin_pi_t_3);
    sum += w[i];
  }
  const float inv = 1.0f / sum;
  VARNIX_UNROLL
  for (int i = 0; i < 6; ++i) w[i] *= inv;
}

__device__ __forceinline__ const float4& ReadClamped(const cv::cuda::PtrStepSz<float4>& img, int x, int y) {
  x = min(max(x, 0), img.cols - 1);
  y = min(max(y, 0), img.rows - 1);
  return img.ptr(y)[x];
}

__device__ __forceinline__ float BorderCoverage(float c, int size) {
  return fminf(fmaxf(fminf(c + 1.0f, static_cast<float>(size) - c), 0.0f), 1.0f);
}

__device__ __forceinline__ float Channel(const float4& v, int c) {
  return c == 0 ? v.x : c == 1 ? v.y : c == 2 ? v.z : v.w;
}

// Where and how a sample reads: its coverage, the 6 x 6 taps and their weights.
struct SampleTaps {
  float coverage;
  int x0;
  int y0;
  float wx[6];
  float wy[6];
};

// False when the position has no coverage (non-finite positions fail the comparison too).
__device__ __forceinline__ bool PrepareSample(const cv::cuda::PtrStepSz<float4>& img, float2 pos, SampleTaps& taps) {
  taps.coverage = BorderCoverage(pos.x, img.cols) * BorderCoverage(pos.y, img.rows);
  if (!(taps.coverage > 0.0f)) return false;
  taps.x0 = static_cast<int>(floorf(pos.x));
  taps.y0 = static_cast<int>(floorf(pos.y));
  Lanczos3Weights(pos.x, taps.x0, taps.wx);
  Lanczos3Weights(pos.y, taps.y0, taps.wy);
  return true;
}

// One channel of the sample, clamped to that channel's range over the four nearest pixels (which
// removes the kernel's ringing) and faded by the coverage.
__device__ float SampleChannel(const cv::cuda::PtrStepSz<float4>& img, const SampleTaps& taps, int c) {
  float acc = 0.0f;
  for (int j = 0; j < 6; ++j) {
    float row = 0.0f;
    VARNIX_UNROLL
    for (int i = 0; i < 6; ++i) {
      row = __fmaf_rn(taps.wx[i], Channel(ReadClamped(img, taps.x0 - 2 + i, taps.y0 - 2 + j), c), row);
    }
    acc = __fmaf_rn(taps.wy[j], row, acc);
  }
  const float p00 = Channel(ReadClamped(img, taps.x0, taps.y0), c);
  const float p10 = Channel(ReadClamped(img, taps.x0 + 1, taps.y0), c);
  const float p01 = Channel(ReadClamped(img, taps.x0, taps.y0 + 1), c);
  const float p11 = Channel(ReadClamped(img, taps.x0 + 1, taps.y0 + 1), c);
  const float lo = fminf(fminf(p00, p10), fminf(p01, p11));
  const float hi = fmaxf(fmaxf(p00, p10), fmaxf(p01, p11));
  return fminf(fmaxf(acc, lo), hi) * taps.coverage;
}

__device__ float4 Lanczos3Sample(const cv::cuda::PtrStepSz<float4>& img, float2 pos) {
  SampleTaps taps;
  if (!PrepareSample(img, pos, taps)) return make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  float4 acc = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  for (int j = 0; j < 6; ++j) {
    float4 row = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
    VARNIX_UNROLL
    for (int i = 0; i < 6; ++i) {
      const float4& v = ReadClamped(img, taps.x0 - 2 + i, taps.y0 - 2 + j);
      row.x = __fmaf_rn(taps.wx[i], v.x, row.x);
      row.y = __fmaf_rn(taps.wx[i], v.y, row.y);
      row.z = __fmaf_rn(taps.wx[i], v.z, row.z);
      row.w = __fmaf_rn(taps.wx[i], v.w, row.w);
    }
    acc.x = __fmaf_rn(taps.wy[j], row.x, acc.x);
    acc.y = __fmaf_rn(taps.wy[j], row.y, acc.y);
    acc.z = __fmaf_rn(taps.wy[j], row.z, acc.z);
    acc.w = __fmaf_rn(taps.wy[j], row.w, acc.w);
  }
  const float4 p00 = ReadClamped(img, taps.x0, taps.y0);
  const float4 p10 = ReadClamped(img, taps.x0 + 1, taps.y0);
  const float4 p01 = ReadClamped(img, taps.x0, taps.y0 + 1);
  const float4 p11 = ReadClamped(img, taps.x0 + 1, taps.y0 + 1);
  const auto clamp4 = [](float v, float a, float b, float c, float d) {
    return fminf(fmaxf(v, fminf(fminf(a, b), fminf(c, d))), fmaxf(fmaxf(a, b), fmaxf(c, d)));
  };
  return make_float4(clamp4(acc.x, p00.x, p10.x, p01.x, p11.x) * taps.coverage,
                     clamp4(acc.y, p00.y, p10.y, p01.y, p11.y) * taps.coverage,
                     clamp4(acc.z, p00.z, p10.z, p01.z, p11.z) * taps.coverage,
                     clamp4(acc.w, p00.w, p10.w, p01.w, p11.w) * taps.coverage);
}

// One channel of the sample at `pos`; 0 where the position has no coverage.
__device__ __forceinline__ float Lanczos3SampleChannel(const cv::cuda::PtrStepSz<float4>& img, float2 pos, int c) {
  SampleTaps taps;
  return PrepareSample(img, pos, taps) ? SampleChannel(img, taps, c) : 0.0f;
}

__device__ __forceinline__ CropRectPx ResolveCropRectPxDevice(const LensCalibGpuParams& p) {
  return ResolveCropRectPx(p);
}

__device__ __forceinline__ float4 ApplyCircleCropAlpha(float4 value, int x, int y, const LensCalibGpuParams& p) {
  const CropRectPx rect = ResolveCropRectPxDevice(p);
  const float cx = 0.5f * (rect.left + rect.right);
  const float cy = 0.5f * (rect.top + rect.bottom);
  const float radius = 0.5f * fminf(rect.right - rect.left, rect.bottom - rect.top);
  const float dx = static_cast<float>(x) + 0.5f - cx;
  const float dy = static_cast<float>(y) + 0.5f - cy;
  if (radius > 1e-8f && dx * dx + dy * dy > radius * radius) value.w = 0.0f;
  return value;
}

__global__ void LensVignettingKernel(cv::cuda::PtrStepSz<float4> image, LensCalibGpuParams params) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= image.cols || y >= image.rows) return;
  const float2 n = PixelToNormalized(x, y, params);
  const float r2 = n.x * n.x + n.y * n.y;
  const float* k = params.vignetting_terms;
  const float v = __fmaf_rn(r2, __fmaf_rn(r2, __fmaf_rn(r2, k[2], k[1]), k[0]), 1.0f);
  const float gain = fabsf(v) > 1e-8f ? 1.0f / v : 1.0f;
  float4& px = image.ptr(y)[x];
  px.x *= gain;
  px.y *= gain;
  px.z *= gain;
}

__global__ void LensWarpGeometryTcaKernel(cv::cuda::PtrStepSz<float4> src, cv::cuda::PtrStepSz<float4> dst,
                                          LensCalibGpuParams params) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= dst.cols || y >= dst.rows) return;
  float2 n = PixelToNormalized(x, y, params);
  n = ApplyScaleAndPerspective(n, params);
  n = ApplyProjectionTransform(n, params);
  const float2 g = ApplyDistortion(n, params);
  float2 red;
  float2 blue;
  ApplyTca(g, params, red, blue);
  float4 out = Lanczos3Sample(src, NormalizedToPixel(g, params));
  if (params.apply_tca) {
    // Only the red channel of the red sample and the blue channel of the blue sample are kept.
    out.x = Lanczos3SampleChannel(src, NormalizedToPixel(red, params), 0);
    out.z = Lanczos3SampleChannel(src, NormalizedToPixel(blue, params), 2);
  }
  if (params.apply_circle_crop) out = ApplyCircleCropAlpha(out, x, y, params);
  dst.ptr(y)[x] = out;
}

constexpr const char* kSourceFile = "src/edit/runtime/lens/cuda/cuda_lens_calib_ops";

// CUDA failures here leave the image half-corrected with no way to report it: log and end the process.
[[noreturn]] void FailFatally(const char* function, cudaError_t error, const char* call) {
  if (log::IsEnabled(log::Level::Error, log::Category::Gpu)) {
    log::Message message(log::Level::Error, log::Category::Gpu, kSourceFile, __LINE__, function);
    message.stream() << "CUDA error " << cudaGetErrorString(error) << " in " << call;
  }
  std::exit(1);
}

cudaStream_t GetCudaStream(gpu::DeviceStream* stream) { return stream != nullptr ? gpu::StreamHandle(*stream) : nullptr; }

void SyncIfDefaultStream(gpu::DeviceStream* stream) {
  if (stream != nullptr) return;
  const cudaError_t error = cudaDeviceSynchronize();
  if (error != cudaSuccess) FailFatally("SyncIfDefaultStream", error, "cudaDeviceSynchronize()");
}

void CheckLaunch(cudaError_t error, gpu::DeviceStream* stream) {
  if (error != cudaSuccess) FailFatally("ApplyLensCalibration", error, "cudaGetLastError()");
  SyncIfDefaultStream(stream);
}

}  // namespace

void ApplyLensCalibration(gpu::DeviceImage& image, const LensCalibGpuParams& params, gpu::DeviceStream* stream) {
  if (image.empty()) return;
  if (image.type() != CV_32FC4) throw std::runtime_error("CUDA::ApplyLensCalibration expects CV_32FC4 input");

  LensCalibGpuParams p = params;
  if (p.width < 1 || p.height < 1) {
    p.width = image.cols;
    p.height = image.rows;
  }
  if (p.crop_frame_width < 1 || p.crop_frame_height < 1) {
    p.crop_frame_width = image.cols;
    p.crop_frame_height = image.rows;
  }
  const bool vignetting = p.apply_vignetting != 0;
  const bool warp = p.apply_distortion || p.apply_tca || p.apply_projection || p.apply_circle_crop;
  const bool rect_crop = p.apply_crop && p.crop_mode == 1;
  if (!vignetting && !warp && !rect_crop) return;

  const cudaStream_t cuda_stream = GetCudaStream(stream);
  const dim3 block(kBlockSide, kBlockSide);
  const dim3 grid((image.cols + kBlockSide - 1) / kBlockSide, (image.rows + kBlockSide - 1) / kBlockSide);
  if (vignetting) {
    CheckLaunch(gpu::launch(LensVignettingKernel, grid, block, 0, cuda_stream,
                            static_cast<cv::cuda::PtrStepSz<float4>>(image), p),
                stream);
  }
  // The images replaced below are still read by the queued work.
  gpu::StreamKeepAlive keep(cuda_stream);
  if (warp) {
    gpu::DeviceImage warped(image.rows, image.cols, image.type());
    CheckLaunch(gpu::launch(LensWarpGeometryTcaKernel, grid, block, 0, cuda_stream,
                            static_cast<cv::cuda::PtrStepSz<float4>>(image),
                            static_cast<cv::cuda::PtrStepSz<float4>>(warped), p),
                stream);
    keep.Keep(image);
    image = warped;
  }
  if (rect_crop) {
    const CropRoi roi = ComputeRectCropRoi(p);
    if (roi.width > 0 && roi.height > 0) {
      const gpu::DeviceImage region = image(cv::Rect(roi.x, roi.y, roi.width, roi.height));
      gpu::DeviceImage cropped(region.rows, region.cols, region.type());
      if (stream != nullptr) {
        region.copyTo(cropped, *stream);
      } else {
        region.copyTo(cropped);
      }
      keep.Keep(image);
      image = cropped;
    }
  }
}

}  // namespace varnix::CUDA
