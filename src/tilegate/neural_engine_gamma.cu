// The signed gamma of the networks' working space and the preparation of a camera CFA for them.
#include <exception>
#include <stdexcept>
#include <string>

#include "include/gpu/cuda_portability.h"
#include "include/gpu/gpu_device_memory.h"
#include "include/gpu/stream_keep_alive.h"
#include "tilegate/neural_engine_cfa.h"
#include "tilegate/neural_engine_plan.h"

namespace varnix {
namespace {

constexpr int kBlockSide = 16;
constexpr float kEncodeExponent = 0.45454544f;  // 1 / 2.2
constexpr float kDecodeExponent = 2.2f;

// sign(v) 2^(e log2 |v|) with the fast base-2 logarithm, as the networks' output stage; 0 (and, with
// denormals flushed, anything that compares equal to it) stays 0.
__device__ __forceinline__ float PowSigned(float v, float exponent) {
  if (v == 0.0f) return 0.0f;
  const float magnitude = exp2f(exponent * __log2f(fabsf(v)));
  return v < 0.0f ? -magnitude : magnitude;
}

__global__ void PowSignedKernelGray(cv::cuda::PtrStepSz<float> image, float exponent) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= image.cols || y >= image.rows) return;
  float& v = image.ptr(y)[x];
  v = PowSigned(v, exponent);
}

__global__ void PowSignedKernelRgb(cv::cuda::PtrStepSz<float> image, int cols, float exponent) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= cols || y >= image.rows) return;
  float* pixel = image.ptr(y) + 3 * x;
  for (int c = 0; c < 3; ++c) pixel[c] = PowSigned(pixel[c], exponent);
}

cudaStream_t Handle(gpu::DeviceStream* stream) { return stream != nullptr ? gpu::StreamHandle(*stream) : nullptr; }

void LaunchPowSigned(gpu::DeviceImage& image, float exponent, gpu::DeviceStream* stream) {
  if (image.empty()) return;
  if (image.type() != CV_32FC1 && image.type() != CV_32FC3) {
    throw std::runtime_error("Neural Engine gamma: only CV_32FC1/CV_32FC3 are supported");
  }
  const dim3 block(kBlockSide, kBlockSide);
  const dim3 grid((image.cols + kBlockSide - 1) / kBlockSide, (image.rows + kBlockSide - 1) / kBlockSide);
  // A three-channel image is addressed as floats: three per pixel.
  const cv::cuda::PtrStepSz<float> floats(image.rows, image.cols * image.channels(), image.ptr<float>(), image.step);
  const cudaError_t error =
      image.type() == CV_32FC1
          ? gpu::launch(PowSignedKernelGray, grid, block, 0, Handle(stream), floats, exponent)
          : gpu::launch(PowSignedKernelRgb, grid, block, 0, Handle(stream), floats, image.cols, exponent);
  cuda::CheckCuda(error, "Neural Engine gamma kernel");
}

}  // namespace

void GammaEncodeGpuMat(gpu::DeviceImage& image, gpu::DeviceStream* stream) {
  LaunchPowSigned(image, kEncodeExponent, stream);
}

void GammaDecodeGpuMat(gpu::DeviceImage& image, gpu::DeviceStream* stream) {
  LaunchPowSigned(image, kDecodeExponent, stream);
}

void FinishNeuralEngineRgb(gpu::DeviceImage& image, gpu::DeviceStream* stream) { GammaDecodeGpuMat(image, stream); }

NeuralEngineCfaPrep PrepareNeuralEngineCfa(const gpu::DeviceImage& cfa, const RawCfaPattern& pattern,
                                           gpu::DeviceImage& out, gpu::DeviceStream* stream) {
  NeuralEngineCfaPrep prep;
  try {
    if (cfa.empty() || cfa.type() != CV_32FC1) {
      prep.error = "Neural Engine preprocess requires a non-empty CV_32FC1 CFA image";
      return prep;
    }
    const int min_extent = detail::NeuralMinExtent(pattern.kind);
    std::string error;
    const std::optional<NeuralAlignedGeometry> geometry =
        ComputeNeuralAlignedGeometry(pattern, cfa.cols, cfa.rows, min_extent, &error);
    if (!geometry) {
      prep.error = error;
      return prep;
    }
    prep.offset_y = geometry->offset_y;
    prep.offset_x = geometry->offset_x;
    // `out` may be `cfa`: this header keeps the source alive while `out` is replaced and the copy queued.
    const gpu::DeviceImage source = cfa;
    gpu::StreamKeepAlive keep(Handle(stream));
    const gpu::DeviceImage region =
        source(cv::Rect(geometry->offset_x, geometry->offset_y, geometry->width, geometry->height));
    if (region.data == out.data && region.size() == out.size() && region.step == out.step) {
      // Already the prepared region: nothing to copy.
    } else if (stream != nullptr) {
      region.copyTo(out, *stream);
    } else {
      region.copyTo(out);
    }
    keep.Keep(source);
    prep.pattern = FalderaTrainingPattern(pattern.kind);
    prep.width = geometry->width;
    prep.height = geometry->height;
    LaunchPowSigned(out, kEncodeExponent, stream);
    prep.ok = true;
  } catch (const std::exception& error) {
    prep = NeuralEngineCfaPrep{};
    prep.error = error.what();
  }
  return prep;
}

}  // namespace varnix
