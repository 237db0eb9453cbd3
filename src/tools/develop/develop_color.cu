// Colour kernels of varnix-develop: one thread per pixel, 16 x 16 blocks.
#include <stdexcept>
#include <string>

#include "include/gpu/cuda_portability.h"
#include "tools/develop/develop_color.h"

namespace varnix::develop {
namespace {

constexpr int kBlockSide = 16;

struct ColorMatrix {
  float m[9];
};

__global__ void CameraToLinearSrgbKernel(cv::cuda::PtrStepSz<float3> camera, ColorMatrix matrix,
                                         cv::cuda::PtrStepSz<float4> rgba) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= camera.cols || y >= camera.rows) return;
  const float3 c = camera(y, x);
  const float* m = matrix.m;
  rgba(y, x) = make_float4(m[0] * c.x + m[1] * c.y + m[2] * c.z, m[3] * c.x + m[4] * c.y + m[5] * c.z,
                           m[6] * c.x + m[7] * c.y + m[8] * c.z, 1.0f);
}

__device__ __forceinline__ unsigned short EncodeSrgbChannel(float linear) {
  const float v = fminf(fmaxf(linear, 0.0f), 1.0f);
  const float encoded = v <= 0.0031308f ? 12.92f * v : 1.055f * __powf(v, 1.0f / 2.4f) - 0.055f;
  return static_cast<unsigned short>(encoded * 65535.0f + 0.5f);
}

__global__ void EncodeSrgb16Kernel(cv::cuda::PtrStepSz<float4> rgba, cv::cuda::PtrStepSz<ushort3> bgr) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= rgba.cols || y >= rgba.rows) return;
  const float4 p = rgba(y, x);
  bgr(y, x) = make_ushort3(EncodeSrgbChannel(p.z), EncodeSrgbChannel(p.y), EncodeSrgbChannel(p.x));
}

dim3 GridFor(const gpu::DeviceImage& image) {
  return dim3(static_cast<unsigned>((image.cols + kBlockSide - 1) / kBlockSide),
              static_cast<unsigned>((image.rows + kBlockSide - 1) / kBlockSide));
}

void CheckLaunch(cudaError_t error, const char* kernel) {
  if (error != cudaSuccess) throw std::runtime_error(std::string(kernel) + " launch: " + cudaGetErrorString(error));
}

void CheckInput(const gpu::DeviceImage& image, int type, const char* function, const char* expected) {
  if (image.empty() || image.type() != type) {
    throw std::runtime_error(std::string(function) + ": expects a non-empty " + expected + " image");
  }
}

}  // namespace

void CameraToLinearSrgb(const gpu::DeviceImage& camera, const cv::Matx33f& matrix, float gain, gpu::DeviceImage& rgba,
                        gpu::DeviceStream* stream) {
  CheckInput(camera, CV_32FC3, "CameraToLinearSrgb", "CV_32FC3");
  rgba.create(camera.rows, camera.cols, CV_32FC4);
  ColorMatrix scaled;
  for (int i = 0; i < 9; ++i) scaled.m[i] = gain * matrix.val[i];
  CheckLaunch(gpu::launch(CameraToLinearSrgbKernel, GridFor(camera), dim3(kBlockSide, kBlockSide), 0,
                          stream != nullptr ? gpu::StreamHandle(*stream) : nullptr,
                          static_cast<cv::cuda::PtrStepSz<float3>>(camera), scaled,
                          static_cast<cv::cuda::PtrStepSz<float4>>(rgba)),
              "CameraToLinearSrgbKernel");
}

void EncodeSrgb16(const gpu::DeviceImage& rgba, gpu::DeviceImage& bgr, gpu::DeviceStream* stream) {
  CheckInput(rgba, CV_32FC4, "EncodeSrgb16", "CV_32FC4");
  bgr.create(rgba.rows, rgba.cols, CV_16UC3);
  CheckLaunch(
      gpu::launch(EncodeSrgb16Kernel, GridFor(rgba), dim3(kBlockSide, kBlockSide), 0,
                  stream != nullptr ? gpu::StreamHandle(*stream) : nullptr,
                  static_cast<cv::cuda::PtrStepSz<float4>>(rgba), static_cast<cv::cuda::PtrStepSz<ushort3>>(bgr)),
      "EncodeSrgb16Kernel");
}

}  // namespace varnix::develop
