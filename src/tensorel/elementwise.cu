#include "tensorel/elementwise.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "include/gpu/cuda_portability.h"
#include "tensorel/grid_stride.h"

namespace varnix::cuda::nn {
namespace {

constexpr int kMaxRank = DeviceTensor::kMaxRank;

// The operations, one functor each: its name (kernel names and messages), its number of inputs and
// what it computes. The kernel families below apply any of them.
struct ReluOp {
  static constexpr const char* kName = "Relu";
  static constexpr int kInputs = 1;
  __device__ __forceinline__ float operator()(float x) const { return fmaxf(x, 0.0f); }
};

struct MulOp {
  static constexpr const char* kName = "Mul";
  static constexpr int kInputs = 2;
  __device__ __forceinline__ float operator()(float a, float b) const { return a * b; }
};

// `b` is read only by two-input operations.
template <typename Op>
__device__ __forceinline__ float Apply(const float* a, int64_t a_index, const float* b, int64_t b_index) {
  if constexpr (Op::kInputs == 1) {
    return Op{}(a[a_index]);
  } else {
    return Op{}(a[a_index], b[b_index]);
  }
}

template <typename Op>
__device__ __forceinline__ float4 Apply4(const float4* a, const float4* b, int64_t i) {
  const float4 x = a[i];
  if constexpr (Op::kInputs == 1) {
    return make_float4(Op{}(x.x), Op{}(x.y), Op{}(x.z), Op{}(x.w));
  } else {
    const float4 y = b[i];
    return make_float4(Op{}(x.x, y.x), Op{}(x.y, y.y), Op{}(x.z, y.z), Op{}(x.w, y.w));
  }
}

struct StridedMeta {
  int32_t rank;
  int64_t shape[kMaxRank];
  int64_t a_strides[kMaxRank];
  int64_t b_strides[kMaxRank];
  int64_t out_strides[kMaxRank];
};

template <typename Op>
__global__ void ScalarKernel(const float* a, const float* b, float* out, int64_t n) {
  for (int64_t i = GridStrideBegin(); i < n; i += GridStrideStep()) out[i] = Apply<Op>(a, i, b, i);
}

template <typename Op>
__global__ void Float4Kernel(const float4* a, const float4* b, float4* out, int64_t vectors) {
  for (int64_t i = GridStrideBegin(); i < vectors; i += GridStrideStep()) out[i] = Apply4<Op>(a, b, i);
}

template <typename Op>
__global__ void StridedKernel(const float* a, const float* b, float* out, int64_t n, StridedMeta meta) {
  for (int64_t i = GridStrideBegin(); i < n; i += GridStrideStep()) {
    int64_t rest = i;
    int64_t a_offset = 0;
    int64_t b_offset = 0;
    int64_t out_offset = 0;
    for (int d = meta.rank - 1; d >= 0; --d) {
      const int64_t coordinate = rest % meta.shape[d];
      rest /= meta.shape[d];
      a_offset += coordinate * meta.a_strides[d];
      if constexpr (Op::kInputs == 2) b_offset += coordinate * meta.b_strides[d];
      out_offset += coordinate * meta.out_strides[d];
    }
    out[out_offset] = Apply<Op>(a, a_offset, b, b_offset);
  }
}

// Rows of `width` floats `step` bytes apart (one-input operations).
template <typename Op>
__global__ void Pitched2DKernel(const unsigned char* in, size_t in_step, unsigned char* out, size_t out_step, int width,
                                int rows) {
  static_assert(Op::kInputs == 1, "image operands are single images");
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int r = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (i >= width || r >= rows) return;
  const float* row = reinterpret_cast<const float*>(in + r * in_step);
  reinterpret_cast<float*>(out + r * out_step)[i] = Apply<Op>(row, i, nullptr, 0);
}

// Kernel launch failures read "<Op><family> launch: <CUDA error>" ("ReluScalarKernel launch: ...").
template <typename Op>
void CheckLaunch(cudaError_t error, const char* family) {
  if (error != cudaSuccess) CheckCuda(error, (std::string(Op::kName) + family + " launch").c_str());
}

bool Aligned16(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

dim3 Blocks(int64_t n) { return dim3(ChooseGridSize(n, kGridStrideThreads)); }

// Float4 over the aligned bulk and a scalar tail; scalar throughout when any pointer is misaligned.
template <typename Op>
void LaunchContiguous(const float* a, const float* b, float* out, int64_t n, cudaStream_t stream) {
  const bool aligned = Aligned16(a) && Aligned16(out) && (Op::kInputs == 1 || Aligned16(b));
  if (!aligned || n < 4) {
    CheckLaunch<Op>(gpu::launch(ScalarKernel<Op>, Blocks(n), dim3(kGridStrideThreads), 0, stream, a, b, out, n),
                    "ScalarKernel");
    return;
  }
  const int64_t vectors = n / 4;
  CheckLaunch<Op>(gpu::launch(Float4Kernel<Op>, Blocks(vectors), dim3(kGridStrideThreads), 0, stream,
                              reinterpret_cast<const float4*>(a), reinterpret_cast<const float4*>(b),
                              reinterpret_cast<float4*>(out), vectors),
                  "Float4Kernel");
  const int64_t tail = n % 4;
  if (tail != 0) {
    const int64_t first = n - tail;
    CheckLaunch<Op>(gpu::launch(ScalarKernel<Op>, dim3(1), dim3(kGridStrideThreads), 0, stream, a + first,
                                Op::kInputs == 1 ? nullptr : b + first, out + first, tail),
                    "ScalarKernel tail");
  }
}

// `b` is null for one-input operations. Shapes are checked by the caller.
template <typename Op>
void LaunchTensors(const DeviceTensor& a, const DeviceTensor* b, const DeviceTensor& out, int64_t n,
                   cudaStream_t stream) {
  const float* b_data = b == nullptr ? nullptr : b->data;
  if (a.IsContiguous() && (b == nullptr || b->IsContiguous()) && out.IsContiguous()) {
    LaunchContiguous<Op>(a.data, b_data, out.data, n, stream);
    return;
  }
  StridedMeta meta{};
  meta.rank = a.rank;
  for (int d = 0; d < a.rank; ++d) {
    meta.shape[d] = a.shape[d];
    meta.a_strides[d] = a.strides[d];
    meta.b_strides[d] = b == nullptr ? 0 : b->strides[d];
    meta.out_strides[d] = out.strides[d];
  }
  CheckLaunch<Op>(
      gpu::launch(StridedKernel<Op>, Blocks(n), dim3(kGridStrideThreads), 0, stream, a.data, b_data, out.data, n, meta),
      "StridedKernel");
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
  LaunchTensors<ReluOp>(in, nullptr, out, n, ResolveStream(stream));
}

void CheckRange(const void* a, const void* b, int64_t n, const char* op) {
  if (n < 0) throw std::runtime_error(std::string(op) + ": negative element count");
  if (n > 0 && (a == nullptr || b == nullptr)) throw std::runtime_error(std::string(op) + ": null device pointer");
}

cudaStream_t ImageStream(gpu::DeviceStream* stream) { return stream == nullptr ? nullptr : gpu::StreamHandle(*stream); }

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
  LaunchTensors<MulOp>(a, &b, out, n, ResolveStream(stream));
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
  LaunchContiguous<ReluOp>(in, nullptr, out, n, ResolveStream(stream));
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
    LaunchContiguous<ReluOp>(reinterpret_cast<const float*>(in.data), nullptr, reinterpret_cast<float*>(out.data),
                             static_cast<int64_t>(in.rows) * width, st);
    return;
  }
  const dim3 block(32, 8);
  const dim3 grid((width + 31) / 32, (in.rows + 7) / 8);
  CheckLaunch<ReluOp>(
      gpu::launch(Pitched2DKernel<ReluOp>, grid, block, 0, st, in.data, in.step, out.data, out.step, width, in.rows),
      "Pitched2DKernel");
}

void ReluInplace(gpu::DeviceImage& image, gpu::DeviceStream* stream) { Relu(image, image, stream); }

void Mul(const DeviceTensor& a, const DeviceTensor& b, DeviceTensor& out, CUstream_st* stream) {
  MulTensor(a, b, out, stream);
}

void Mul(const float* a, const float* b, float* out, int64_t n, CUstream_st* stream) {
  CheckRange(a, b, n, "Mul");
  if (n > 0 && out == nullptr) throw std::runtime_error("Mul: null device pointer");
  if (n == 0) return;
  LaunchContiguous<MulOp>(a, b, out, n, ResolveStream(stream));
}

void MulInplace(DeviceTensor& a, const DeviceTensor& b, CUstream_st* stream) { MulTensor(a, b, a, stream); }

void MulInplace(float* a, const float* b, int64_t n, CUstream_st* stream) { Mul(a, b, a, n, stream); }

}  // namespace varnix::cuda::nn
