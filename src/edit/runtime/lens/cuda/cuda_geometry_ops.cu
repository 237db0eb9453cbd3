// Resize, affine warp and 2x box downsample for float images of one, three or four channels.
#include <cmath>
#include <stdexcept>
#include <string>

#include "edit/runtime/lens/cuda/cuda_geometry.h"
#include "include/gpu/stream_keep_alive.h"

namespace varnix::CUDA {
namespace {

constexpr int kBlockSide = 16;

// Per-channel arithmetic for the three element types (the vector types carry no operators).
__device__ __forceinline__ float Zero(float) { return 0.0f; }
__device__ __forceinline__ float3 Zero(float3) { return make_float3(0.0f, 0.0f, 0.0f); }
__device__ __forceinline__ float4 Zero(float4) { return make_float4(0.0f, 0.0f, 0.0f, 0.0f); }

__device__ __forceinline__ float MulAdd(float w, float v, float acc) { return __fmaf_rn(w, v, acc); }
__device__ __forceinline__ float3 MulAdd(float w, float3 v, float3 acc) {
  return make_float3(__fmaf_rn(w, v.x, acc.x), __fmaf_rn(w, v.y, acc.y), __fmaf_rn(w, v.z, acc.z));
}
__device__ __forceinline__ float4 MulAdd(float w, float4 v, float4 acc) {
  return make_float4(__fmaf_rn(w, v.x, acc.x), __fmaf_rn(w, v.y, acc.y), __fmaf_rn(w, v.z, acc.z),
                     __fmaf_rn(w, v.w, acc.w));
}

template <typename T>
__device__ __forceinline__ T Scaled(T v, float w) {
  return MulAdd(w, v, Zero(v));
}

template <typename T>
__device__ __forceinline__ T ReadOr(const cv::cuda::PtrStepSz<T>& img, int x, int y, T outside) {
  return (x >= 0 && y >= 0 && x < img.cols && y < img.rows) ? img.ptr(y)[x] : outside;
}

// Bilinear blend at (u, v); neighbours outside the source take `outside`. The weights are not
// renormalised.
template <typename T>
__device__ __forceinline__ T Bilinear(const cv::cuda::PtrStepSz<T>& src, float u, float v, T outside) {
  const float fx0 = floorf(u);
  const float fy0 = floorf(v);
  const float fx = u - fx0;
  const float fy = v - fy0;
  const int x0 = static_cast<int>(fx0);
  const int y0 = static_cast<int>(fy0);
  T acc = Zero(outside);
  acc = MulAdd((1.0f - fx) * (1.0f - fy), ReadOr(src, x0, y0, outside), acc);
  acc = MulAdd(fx * (1.0f - fy), ReadOr(src, x0 + 1, y0, outside), acc);
  acc = MulAdd((1.0f - fx) * fy, ReadOr(src, x0, y0 + 1, outside), acc);
  acc = MulAdd(fx * fy, ReadOr(src, x0 + 1, y0 + 1, outside), acc);
  return acc;
}

template <typename T>
__global__ void ResizeLinearKernel(cv::cuda::PtrStepSz<T> src, cv::cuda::PtrStepSz<T> dst, float sx, float sy) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= dst.cols || y >= dst.rows) return;
  const float u = (static_cast<float>(x) + 0.5f) * sx - 0.5f;
  const float v = (static_cast<float>(y) + 0.5f) * sy - 0.5f;
  T zero = Zero(T{});
  dst.ptr(y)[x] = Bilinear(src, u, v, zero);
}

template <typename T>
__global__ void ResizeAreaKernel(cv::cuda::PtrStepSz<T> src, cv::cuda::PtrStepSz<T> dst, float sx, float sy) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= dst.cols || y >= dst.rows) return;
  const float left = static_cast<float>(x) * sx;
  const float right = static_cast<float>(x + 1) * sx;
  const float top = static_cast<float>(y) * sy;
  const float bottom = static_cast<float>(y + 1) * sy;
  const int i0 = max(static_cast<int>(floorf(left)), 0);
  const int i1 = min(static_cast<int>(ceilf(right)), src.cols) - 1;
  const int j0 = max(static_cast<int>(floorf(top)), 0);
  const int j1 = min(static_cast<int>(ceilf(bottom)), src.rows) - 1;
  T sum = Zero(T{});
  float weight = 0.0f;
  for (int j = j0; j <= j1; ++j) {
    const float wy = fmaxf(0.0f, fminf(bottom, static_cast<float>(j + 1)) - fmaxf(top, static_cast<float>(j)));
    if (wy <= 0.0f) continue;
    const T* row = src.ptr(j);
    for (int i = i0; i <= i1; ++i) {
      const float w = wy * fmaxf(0.0f, fminf(right, static_cast<float>(i + 1)) - fmaxf(left, static_cast<float>(i)));
      if (w <= 0.0f) continue;
      sum = MulAdd(w, row[i], sum);
      weight += w;
    }
  }
  if (weight > 1e-8f) {
    dst.ptr(y)[x] = Scaled(sum, 1.0f / weight);
  } else {
    const int sxi = min(max(static_cast<int>(left), 0), src.cols - 1);
    const int syi = min(max(static_cast<int>(top), 0), src.rows - 1);
    dst.ptr(y)[x] = src.ptr(syi)[sxi];
  }
}

struct AffineMatrix {
  float m00, m01, m02, m10, m11, m12;
};

template <typename T>
__global__ void WarpAffineLinearKernel(cv::cuda::PtrStepSz<T> src, cv::cuda::PtrStepSz<T> dst, AffineMatrix m,
                                       T border) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= dst.cols || y >= dst.rows) return;
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  const float u = m.m00 * fx + m.m01 * fy + m.m02;
  const float v = m.m10 * fx + m.m11 * fy + m.m12;
  dst.ptr(y)[x] = Bilinear(src, u, v, border);
}

template <typename T>
__global__ void Downsample2xBoxKernel(cv::cuda::PtrStepSz<T> src, cv::cuda::PtrStepSz<T> dst) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= dst.cols || y >= dst.rows) return;
  T sum = Zero(T{});
  int count = 0;
  for (int dy = 0; dy < 2; ++dy) {
    const int sy = 2 * y + dy;
    if (sy >= src.rows) continue;
    for (int dx = 0; dx < 2; ++dx) {
      const int sx = 2 * x + dx;
      if (sx >= src.cols) continue;
      sum = MulAdd(1.0f, src.ptr(sy)[sx], sum);
      ++count;
    }
  }
  dst.ptr(y)[x] = Scaled(sum, 1.0f / static_cast<float>(count));
}

template <typename T>
T MakeBorderValue(const cv::Scalar& border);
template <>
float MakeBorderValue<float>(const cv::Scalar& border) {
  return static_cast<float>(border[0]);
}
template <>
float3 MakeBorderValue<float3>(const cv::Scalar& border) {
  return make_float3(static_cast<float>(border[0]), static_cast<float>(border[1]), static_cast<float>(border[2]));
}
template <>
float4 MakeBorderValue<float4>(const cv::Scalar& border) {
  return make_float4(static_cast<float>(border[0]), static_cast<float>(border[1]), static_cast<float>(border[2]),
                     static_cast<float>(border[3]));
}

bool IsSupportedType(int type) { return type == CV_32FC1 || type == CV_32FC3 || type == CV_32FC4; }

void ValidateResizeLaunch(const gpu::DeviceImage& src, cv::Size size, const std::string& name) {
  if (src.cols <= 0 || src.rows <= 0) throw std::runtime_error(name + ": source GpuMat is empty");
  if (size.width <= 0 || size.height <= 0) throw std::runtime_error(name + ": destination size must be positive");
  if (src.step < static_cast<size_t>(src.cols) * src.elemSize()) {
    throw std::runtime_error(name + ": source step is smaller than row byte width");
  }
}

dim3 GridFor(cv::Size size) {
  return dim3(static_cast<unsigned>((size.width + kBlockSide - 1) / kBlockSide),
              static_cast<unsigned>((size.height + kBlockSide - 1) / kBlockSide));
}

void CheckGrid(dim3 grid, const char* name) {
  if (grid.x == 0 || grid.y == 0) throw std::runtime_error(std::string(name) + ": invalid launch grid");
}

// A failure left pending by earlier, unrelated work must not be reported as this launch's.
void ClearStickyCudaError() { static_cast<void>(cudaGetLastError()); }

void CheckLaunch(cudaError_t error, int line) {
  if (error != cudaSuccess) {
    throw std::runtime_error(std::string("CUDA geometry error: ") + cudaGetErrorString(error) + " at " + __FILE__ +
                             ":" + std::to_string(line));
  }
}

// Whether the bytes spanned by the pixels of the two images overlap.
bool SharesMemory(const gpu::DeviceImage& a, const gpu::DeviceImage& b) {
  if (a.empty() || b.empty()) return false;
  const auto end = [](const gpu::DeviceImage& image) {
    return image.data + image.step * static_cast<size_t>(image.rows - 1) +
           static_cast<size_t>(image.cols) * image.elemSize();
  };
  return a.data < end(b) && b.data < end(a);
}

// Callers write op(img, img). Made before dst.create: the header copy keeps the source's pixels alive
// when create drops the caller's reference to them, and a destination that keeps memory overlapping the
// source receives the result through a separate image, as threads would otherwise read pixels that
// others have already written. Both stay alive, without a host wait, until the default stream has run
// the call's work.
class AliasSafeOutput {
 public:
  AliasSafeOutput(const gpu::DeviceImage& src, gpu::DeviceImage& dst)
      : source_(src), dst_(dst), shared_(SharesMemory(src, dst)) {}

  const gpu::DeviceImage& source() const { return source_; }

  // Where the kernel writes; call after dst.create.
  gpu::DeviceImage& target() {
    if (!shared_ || !SharesMemory(source_, dst_)) return dst_;
    separate_.create(dst_.size(), dst_.type());
    return separate_;
  }

  // Call after the launch.
  void Commit() {
    if (!shared_) return;
    keep_.Keep(source_);
    if (separate_.empty()) return;
    keep_.Keep(separate_);
    separate_.copyTo(dst_);
  }

 private:
  gpu::StreamKeepAlive keep_{nullptr};
  const gpu::DeviceImage source_;
  gpu::DeviceImage& dst_;
  const bool shared_;
  gpu::DeviceImage separate_;
};

template <typename T>
void ResizeLinearTyped(const gpu::DeviceImage& src, gpu::DeviceImage& dst, cv::Size size) {
  const float sx = static_cast<float>(src.cols) / static_cast<float>(size.width);
  const float sy = static_cast<float>(src.rows) / static_cast<float>(size.height);
  const dim3 grid = GridFor(size);
  CheckGrid(grid, "CUDA::ResizeLinear");
  ClearStickyCudaError();
  CheckLaunch(gpu::launch(ResizeLinearKernel<T>, grid, dim3(kBlockSide, kBlockSide), 0, nullptr,
                          static_cast<cv::cuda::PtrStepSz<T>>(src), static_cast<cv::cuda::PtrStepSz<T>>(dst), sx, sy),
              __LINE__);
}

template <typename T>
void ResizeAreaApproxTyped(const gpu::DeviceImage& src, gpu::DeviceImage& dst, cv::Size size) {
  const float sx = static_cast<float>(src.cols) / static_cast<float>(size.width);
  const float sy = static_cast<float>(src.rows) / static_cast<float>(size.height);
  const dim3 grid = GridFor(size);
  CheckGrid(grid, "CUDA::ResizeAreaApprox");
  ClearStickyCudaError();
  const auto kernel = (sx <= 1.0f || sy <= 1.0f) ? ResizeLinearKernel<T> : ResizeAreaKernel<T>;
  CheckLaunch(gpu::launch(kernel, grid, dim3(kBlockSide, kBlockSide), 0, nullptr,
                          static_cast<cv::cuda::PtrStepSz<T>>(src), static_cast<cv::cuda::PtrStepSz<T>>(dst), sx, sy),
              __LINE__);
}

template <typename T>
void WarpAffineLinearTyped(const gpu::DeviceImage& src, gpu::DeviceImage& dst, const cv::Mat& matrix, cv::Size size,
                           const cv::Scalar& border) {
  const AffineMatrix m{matrix.at<float>(0, 0), matrix.at<float>(0, 1), matrix.at<float>(0, 2),
                       matrix.at<float>(1, 0), matrix.at<float>(1, 1), matrix.at<float>(1, 2)};
  ClearStickyCudaError();
  CheckLaunch(gpu::launch(WarpAffineLinearKernel<T>, GridFor(size), dim3(kBlockSide, kBlockSide), 0, nullptr,
                          static_cast<cv::cuda::PtrStepSz<T>>(src), static_cast<cv::cuda::PtrStepSz<T>>(dst), m,
                          MakeBorderValue<T>(border)),
              __LINE__);
}

template <typename T>
void Downsample2xBoxTyped(const gpu::DeviceImage& src, gpu::DeviceImage& dst, cv::Size size) {
  ClearStickyCudaError();
  CheckLaunch(gpu::launch(Downsample2xBoxKernel<T>, GridFor(size), dim3(kBlockSide, kBlockSide), 0, nullptr,
                          static_cast<cv::cuda::PtrStepSz<T>>(src), static_cast<cv::cuda::PtrStepSz<T>>(dst)),
              __LINE__);
}

// Calls worker<T> with the element type of `type` (one of the supported ones).
template <template <typename> class Worker, typename... Args>
void DispatchOnType(int type, Args&&... args) {
  switch (type) {
    case CV_32FC1: Worker<float>::Run(args...); break;
    case CV_32FC3: Worker<float3>::Run(args...); break;
    default: Worker<float4>::Run(args...); break;
  }
}

template <typename T>
struct ResizeLinearWorker {
  static void Run(const gpu::DeviceImage& src, gpu::DeviceImage& dst, cv::Size size) {
    ResizeLinearTyped<T>(src, dst, size);
  }
};
template <typename T>
struct ResizeAreaWorker {
  static void Run(const gpu::DeviceImage& src, gpu::DeviceImage& dst, cv::Size size) {
    ResizeAreaApproxTyped<T>(src, dst, size);
  }
};
template <typename T>
struct WarpAffineWorker {
  static void Run(const gpu::DeviceImage& src, gpu::DeviceImage& dst, const cv::Mat& m, cv::Size size,
                  const cv::Scalar& border) {
    WarpAffineLinearTyped<T>(src, dst, m, size, border);
  }
};
template <typename T>
struct DownsampleWorker {
  static void Run(const gpu::DeviceImage& src, gpu::DeviceImage& dst, cv::Size size) {
    Downsample2xBoxTyped<T>(src, dst, size);
  }
};

}  // namespace

void ResizeLinear(const gpu::DeviceImage& src, gpu::DeviceImage& dst, cv::Size size) {
  if (src.empty()) {
    dst.release();
    return;
  }
  if (size.width <= 0 || size.height <= 0)
    throw std::runtime_error("CUDA::ResizeLinear: destination size must be positive");
  if (!IsSupportedType(src.type())) throw std::runtime_error("CUDA::ResizeLinear: unsupported image type");
  ValidateResizeLaunch(src, size, "CUDA::ResizeLinear");
  AliasSafeOutput output(src, dst);
  dst.create(size, src.type());
  if (dst.empty()) throw std::runtime_error("CUDA::ResizeLinear: failed to allocate destination GpuMat");
  DispatchOnType<ResizeLinearWorker>(src.type(), output.source(), output.target(), size);
  output.Commit();
}

void ResizeAreaApprox(const gpu::DeviceImage& src, gpu::DeviceImage& dst, cv::Size size) {
  if (src.empty()) {
    dst.release();
    return;
  }
  if (size.width <= 0 || size.height <= 0) {
    throw std::runtime_error("CUDA::ResizeAreaApprox: destination size must be positive");
  }
  if (!IsSupportedType(src.type())) throw std::runtime_error("CUDA::ResizeAreaApprox: unsupported image type");
  ValidateResizeLaunch(src, size, "CUDA::ResizeAreaApprox");
  AliasSafeOutput output(src, dst);
  dst.create(size, src.type());
  if (dst.empty()) throw std::runtime_error("CUDA::ResizeAreaApprox: failed to allocate destination GpuMat");
  DispatchOnType<ResizeAreaWorker>(src.type(), output.source(), output.target(), size);
  output.Commit();
}

void WarpAffineLinear(const gpu::DeviceImage& src, gpu::DeviceImage& dst, const cv::Mat& matrix, cv::Size size,
                      const cv::Scalar& border) {
  if (src.empty()) {
    dst.release();
    return;
  }
  if (size.width <= 0 || size.height <= 0)
    throw std::runtime_error("CUDA::WarpAffineLinear: output size must be positive");
  if (!IsSupportedType(src.type())) throw std::runtime_error("CUDA::WarpAffineLinear: unsupported image type");
  AliasSafeOutput output(src, dst);
  dst.create(size, src.type());
  cv::Mat m;
  if (matrix.type() == CV_64F) {
    matrix.convertTo(m, CV_32F);
  } else if (matrix.type() == CV_32F) {
    m = matrix;
  } else {
    throw std::runtime_error("CUDA::WarpAffineLinear: matrix type must be CV_32F or CV_64F");
  }
  if (m.rows != 2 || m.cols != 3) throw std::runtime_error("CUDA::WarpAffineLinear: matrix must be 2x3");
  DispatchOnType<WarpAffineWorker>(src.type(), output.source(), output.target(), m, size, border);
  output.Commit();
}

void Downsample2xBox(const gpu::DeviceImage& src, gpu::DeviceImage& dst) {
  if (src.empty()) {
    dst.release();
    return;
  }
  if (!IsSupportedType(src.type())) throw std::runtime_error("CUDA::Downsample2xBox: unsupported image type");
  const cv::Size size((src.cols + 1) / 2, (src.rows + 1) / 2);
  ValidateResizeLaunch(src, size, "CUDA::Downsample2xBox");
  AliasSafeOutput output(src, dst);
  dst.create(size, src.type());
  if (dst.empty()) return;
  DispatchOnType<DownsampleWorker>(src.type(), output.source(), output.target(), size);
  output.Commit();
}

}  // namespace varnix::CUDA
