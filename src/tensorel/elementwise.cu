#include "tensorel/elementwise.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "include/gpu/cuda_portability.h"
#include "tensorel/grid_stride.h"

namespace varnix::cuda::nn {
namespace {

constexpr int kMaxRank = DeviceTensor::kMaxRank;

struct StridedReluMeta {
  int32_t rank;
  int64_t shape[kMaxRank];
  int64_t in_strides[kMaxRank];
  int64_t out_strides[kMaxRank];
};

struct StridedMulMeta {
  int32_t rank;
  int64_t shape[kMaxRank];
  int64_t a_strides[kMaxRank];
  int64_t b_strides[kMaxRank];
  int64_t out_strides[kMaxRank];
};

__global__ void ReluScalarKernel(const float* in, float* out, int64_t n) {
  for (int64_t i = GridStrideBegin(); i < n; i += GridStrideStep()) out[i] = fmaxf(in[i], 0.0f);
}

__global__ void ReluFloat4Kernel(const float4* in, float4* out, int64_t vectors) {
  for (int64_t i = GridStrideBegin(); i < vectors; i += GridStrideStep()) {
    const float4 v = in[i];
    out[i] = make_float4(fmaxf(v.x, 0.0f), fmaxf(v.y, 0.0f), fmaxf(v.z, 0.0f), fmaxf(v.w, 0.0f));
  }
}

__global__ void ReluStridedKernel(const float* in, float* out, int64_t n, StridedReluMeta meta) {
  for (int64_t i = GridStrideBegin(); i < n; i += GridStrideStep()) {
    int64_t rest = i;
    int64_t in_offset = 0;
    int64_t out_offset = 0;
    for (int d = meta.rank - 1; d >= 0; --d) {
      const int64_t coordinate = rest % meta.shape[d];
      rest /= meta.shape[d];
      in_offset += coordinate * meta.in_strides[d];
      out_offset += coordinate * meta.out_strides[d];
    }
    out[out_offset] = fmaxf(in[in_offset], 0.0f);
  }
}

__global__ void ReluPitched2DKernel(const unsigned char* in, size_t in_step, unsigned char* out, size_t out_step,
                                    int width, int rows) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int r = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (i >= width || r >= rows) return;
  const float v = reinterpret_cast<const float*>(in + r * in_step)[i];
  reinterpret_cast<float*>(out + r * out_step)[i] = fmaxf(v, 0.0f);
}

__global__ void MulScalarKernel(const float* a, const float* b, float* out, int64_t n) {
  for (int64_t i = GridStrideBegin(); i < n; i += GridStrideStep()) out[i] = a[i] * b[i];
}

__global__ void MulFloat4Kernel(const float4* a, const float4* b, float4* out, int64_t vectors) {
  for (int64_t i = GridStrideBegin(); i < vectors; i += GridStrideStep()) {
    const float4 x = a[i];
    const float4 y = b[i];
    out[i] = make_float4(x.x * y.x, x.y * y.y, x.z * y.z, x.w * y.w);
  }
}

__global__ void MulStridedKernel(const float* a, const float* b, float* out, int64_t n, StridedMulMeta meta) {
  for (int64_t i = GridStrideBegin(); i < n; i += GridStrideStep()) {
    int64_t rest = i;
    int64_t a_offset = 0;
    int64_t b_offset = 0;
    int64_t out_offset = 0;
    for (int d = meta.rank - 1; d >= 0; --d) {
      const int64_t coordinate = rest % meta.shape[d];
      rest /= meta.shape[d];
      a_offset += coordinate * meta.a_strides[d];
      b_offset += coordinate * meta.b_strides[d];
      out_offset += coordinate * meta.out_strides[d];
    }
    out[out_offset] = a[a_offset] * b[b_offset];
  }
}

bool Aligned16(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

dim3 Blocks(int64_t n) { return dim3(ChooseGridSize(n, kGridStrideThreads)); }

void LaunchReluContiguous(const float* in, float* out, int64_t n, cudaStream_t stream) {
  if (!Aligned16(in) || !Aligned16(out) || n < 4) {
    CheckCuda(gpu::launch(ReluScalarKernel, Blocks(n), dim3(kGridStrideThreads), 0, stream, in, out, n),
              "ReluScalarKernel launch");
    return;
  }
  const int64_t vectors = n / 4;
  CheckCuda(gpu::launch(ReluFloat4Kernel, Blocks(vectors), dim3(kGridStrideThreads), 0, stream,
                        reinterpret_cast<const float4*>(in), reinterpret_cast<float4*>(out), vectors),
            "ReluFloat4Kernel launch");
  const int64_t tail = n % 4;
  if (tail != 0) {
    CheckCuda(gpu::launch(ReluScalarKernel, dim3(1), dim3(kGridStrideThreads), 0, stream, in + (n - tail),
                          out + (n - tail), tail),
              "ReluScalarKernel tail launch");
  }
}

void LaunchMulContiguous(const float* a, const float* b, float* out, int64_t n, cudaStream_t stream) {
  if (!Aligned16(a) || !Aligned16(b) || !Aligned16(out) || n < 4) {
    CheckCuda(gpu::launch(MulScalarKernel, Blocks(n), dim3(kGridStrideThreads), 0, stream, a, b, out, n),
              "MulScalarKernel launch");
    return;
  }
  const int64_t vectors = n / 4;
  CheckCuda(gpu::launch(MulFloat4Kernel, Blocks(vectors), dim3(kGridStrideThreads), 0, stream,
                        reinterpret_cast<const float4*>(a), reinterpret_cast<const float4*>(b),
                        reinterpret_cast<float4*>(out), vectors),
            "MulFloat4Kernel launch");
  const int64_t tail = n % 4;
  if (tail != 0) {
    const int64_t first = n - tail;
    CheckCuda(gpu::launch(MulScalarKernel, dim3(1), dim3(kGridStrideThreads), 0, stream, a + first, b + first,
                          out + first, tail),
              "MulScalarKernel tail launch");
  }
}

// A rank beyond the view's eight slots would make every walk over the dimensions read past them.
void RequireRankInRange(const DeviceTensor& t) {
  if (static_cast<unsigned>(t.rank) > static_cast<unsigned>(kMaxRank)) {
    throw std::runtime_error("DeviceTensor: rank out of range");
  }
}

bool SameShape(const DeviceTensor& x, const DeviceTensor& y) {
  for (int d = 0; d < x.rank; ++d) {
    if (x.shape[d] != y.shape[d]) return false;
  }
  return true;
}

void ReluTensor(const DeviceTensor& in, DeviceTensor& out, CUstream_st* stream) {
  RequireRankInRange(in);
  RequireRankInRange(out);
  if (in.rank != out.rank) throw std::runtime_error("Relu: input/output rank mismatch");
  if (!SameShape(in, out)) throw std::runtime_error("Relu: input/output shape mismatch");
  const int64_t n = in.Numel();
  if (n == 0) return;
  cudaStream_t st = ResolveStream(stream);
  if (in.IsContiguous() && out.IsContiguous()) {
    LaunchReluContiguous(in.data, out.data, n, st);
    return;
  }
  StridedReluMeta meta{};
  meta.rank = in.rank;
  for (int d = 0; d < in.rank; ++d) {
    meta.shape[d] = in.shape[d];
    meta.in_strides[d] = in.strides[d];
    meta.out_strides[d] = out.strides[d];
  }
  CheckCuda(gpu::launch(ReluStridedKernel, Blocks(n), dim3(kGridStrideThreads), 0, st, in.data, out.data, n, meta),
            "ReluStridedKernel launch");
}

void CheckRange(const void* a, const void* b, int64_t n, const char* op) {
  if (n < 0) throw std::runtime_error(std::string(op) + ": negative element count");
  if (n > 0 && (a == nullptr || b == nullptr)) throw std::runtime_error(std::string(op) + ": null device pointer");
}

cudaStream_t ImageStream(gpu::DeviceStream* stream) {
  return stream == nullptr ? nullptr : gpu::StreamHandle(*stream);
}

void MulTensor(const DeviceTensor& a, const DeviceTensor& b, DeviceTensor& out, CUstream_st* stream) {
  if (a.data == nullptr || b.data == nullptr || out.data == nullptr) {
    throw std::runtime_error("Mul: null DeviceTensor data");
  }
  RequireRankInRange(a);
  RequireRankInRange(b);
  RequireRankInRange(out);
  if (a.rank != b.rank) throw std::runtime_error("Mul: rank mismatch");
  if (!SameShape(a, b)) throw std::runtime_error("Mul: shape mismatch");
  if (a.rank != out.rank) throw std::runtime_error("Mul: rank mismatch");
  if (!SameShape(a, out)) throw std::runtime_error("Mul: shape mismatch");
  const int64_t n = a.Numel();
  if (n == 0) return;
  cudaStream_t st = ResolveStream(stream);
  if (a.IsContiguous() && b.IsContiguous() && out.IsContiguous()) {
    LaunchMulContiguous(a.data, b.data, out.data, n, st);
    return;
  }
  StridedMulMeta meta{};
  meta.rank = a.rank;
  for (int d = 0; d < a.rank; ++d) {
    meta.shape[d] = a.shape[d];
    meta.a_strides[d] = a.strides[d];
    meta.b_strides[d] = b.strides[d];
    meta.out_strides[d] = out.strides[d];
  }
  CheckCuda(gpu::launch(MulStridedKernel, Blocks(n), dim3(kGridStrideThreads), 0, st, a.data, b.data, out.data, n,
                        meta),
            "MulStridedKernel launch");
}

}  // namespace

void Relu(const DeviceTensor& in, DeviceTensor& out, CUstream_st* stream) {
  if (in.data == nullptr || out.data == nullptr) throw std::runtime_error("Relu: null DeviceTensor data");
  ReluTensor(in, out, stream);
}

void ReluInplace(DeviceTensor& tensor, CUstream_st* stream) {
  if (tensor.data == nullptr) throw std::runtime_error("Relu: null DeviceTensor data");
  ReluTensor(tensor, tensor, stream);
}

void Relu(const float* in, float* out, int64_t n, CUstream_st* stream) {
  CheckRange(in, out, n, "Relu");
  if (n == 0) return;
  LaunchReluContiguous(in, out, n, ResolveStream(stream));
}

void ReluInplace(float* data, int64_t n, CUstream_st* stream) { Relu(data, data, n, stream); }

void Relu(const gpu::DeviceImage& in, gpu::DeviceImage& out, gpu::DeviceStream* stream) {
  if (in.empty()) {
    out.release();
    return;
  }
  if (in.depth() != CV_32F) throw std::runtime_error("Relu(GpuMat): only CV_32F is supported");
  if (out.empty() || out.rows != in.rows || out.cols != in.cols || out.type() != in.type()) {
    out.create(in.rows, in.cols, in.type());
  }
  const int width = in.cols * in.channels();
  cudaStream_t st = ImageStream(stream);
  if (in.isContinuous() && out.isContinuous()) {
    LaunchReluContiguous(reinterpret_cast<const float*>(in.data), reinterpret_cast<float*>(out.data),
                         static_cast<int64_t>(in.rows) * width, st);
    return;
  }
  const dim3 block(32, 8);
  const dim3 grid((width + 31) / 32, (in.rows + 7) / 8);
  CheckCuda(gpu::launch(ReluPitched2DKernel, grid, block, 0, st, in.data, in.step, out.data, out.step, width, in.rows),
            "ReluPitched2DKernel launch");
}

void ReluInplace(gpu::DeviceImage& image, gpu::DeviceStream* stream) { Relu(image, image, stream); }

void Mul(const DeviceTensor& a, const DeviceTensor& b, DeviceTensor& out, CUstream_st* stream) {
  MulTensor(a, b, out, stream);
}

void Mul(const float* a, const float* b, float* out, int64_t n, CUstream_st* stream) {
  CheckRange(a, b, n, "Mul");
  if (n > 0 && out == nullptr) throw std::runtime_error("Mul: null device pointer");
  if (n == 0) return;
  LaunchMulContiguous(a, b, out, n, ResolveStream(stream));
}

void MulInplace(DeviceTensor& a, const DeviceTensor& b, CUstream_st* stream) { MulTensor(a, b, a, stream); }

void MulInplace(float* a, const float* b, int64_t n, CUstream_st* stream) { Mul(a, b, a, n, stream); }

}  // namespace varnix::cuda::nn
