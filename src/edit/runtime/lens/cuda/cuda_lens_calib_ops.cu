// Lens-correction kernels: vignetting in place, and the warp that changes the projection, removes
// distortion and lateral chromatic aberration, resamples with Lanczos-3 and cuts the circular crop. The
// per-pixel mathematics is lens_calib_math.h, which the OpenCL program shares.
#include <cmath>
#include <cstdlib>

#include "edit/runtime/lens/cuda/cuda_lens_calibration.h"
#include "edit/runtime/lens/lens_crop_rect.h"
#include "include/edit/runtime/lens_calib_math.h"
#include "include/gpu/stream_keep_alive.h"
#include "log/log.h"

namespace varnix::CUDA {
namespace {

constexpr int kBlockSide = 16;

__global__ void LensVignettingKernel(cv::cuda::PtrStepSz<float4> image, LensCalibGpuParams params) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= image.cols || y >= image.rows) return;
  const float gain = lens_math::LensVignettingGain(static_cast<float>(x), static_cast<float>(y), &params);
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
  const auto pitch_floats = static_cast<int>(src.step / sizeof(float));
  const lens_math::LensRgba out = lens_math::LensWarpPixel(reinterpret_cast<const float*>(src.data), pitch_floats,
                                                           src.cols, src.rows, x, y, &params);
  dst.ptr(y)[x] = make_float4(out.r, out.g, out.b, out.a);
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

cudaStream_t GetCudaStream(gpu::DeviceStream* stream) {
  return stream != nullptr ? gpu::StreamHandle(*stream) : nullptr;
}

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
