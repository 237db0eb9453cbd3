// The turn back of a transformed picture into a running sum: one thread per pixel of the sum.
#include <stdexcept>
#include <string>

#include "tools/develop/dihedral_transform.h"

namespace varnix::develop {
namespace {

constexpr int kBlockSide = 16;

__global__ void AddUntransformedKernel(cv::cuda::PtrStepSz<float3> transformed, DihedralTransform t, float weight,
                                       cv::cuda::PtrStepSz<float3> sum) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= sum.cols || y >= sum.rows) return;
  int ty = y;
  int tx = x;
  TransformPixel(t, sum.rows, sum.cols, ty, tx);
  const float3 v = transformed(ty, tx);
  float3& s = sum(y, x);
  s = make_float3(s.x + weight * v.x, s.y + weight * v.y, s.z + weight * v.z);
}

}  // namespace

void AddUntransformed(const gpu::DeviceImage& transformed, DihedralTransform t, float weight, gpu::DeviceImage& sum,
                      gpu::DeviceStream& stream) {
  if (transformed.type() != CV_32FC3 || sum.type() != CV_32FC3 || transformed.empty() ||
      transformed.size() != TransformedSize(t, sum.size())) {
    throw std::runtime_error("AddUntransformed: expects CV_32FC3 images, the first the transform of the second");
  }
  const dim3 grid(static_cast<unsigned>((sum.cols + kBlockSide - 1) / kBlockSide),
                  static_cast<unsigned>((sum.rows + kBlockSide - 1) / kBlockSide));
  const cudaError_t error = gpu::launch(
      AddUntransformedKernel, grid, dim3(kBlockSide, kBlockSide), 0, gpu::StreamHandle(stream),
      static_cast<cv::cuda::PtrStepSz<float3>>(transformed), t, weight, static_cast<cv::cuda::PtrStepSz<float3>>(sum));
  if (error != cudaSuccess) {
    throw std::runtime_error(std::string("AddUntransformedKernel launch: ") + cudaGetErrorString(error));
  }
}

}  // namespace varnix::develop
