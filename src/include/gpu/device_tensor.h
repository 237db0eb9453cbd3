// The currency of the CUDA operators: DeviceTensor (a non-owning strided view of up to eight dimensions
// over device floats), DeviceBuffer (an owning or wrapping linear allocation), WorkspacePool (the holder
// of one transient arena), and the conventions every operator shares. The types are defined here and
// compiled into each library that uses them; the free functions are Tensorel's.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "include/gpu/cuda_portability.h"
#include "include/gpu/gpu_device_memory.h"
#include "include/gpu/safetensors_tensor.h"
#include "tensorel_export.h"

namespace varnix::cuda::nn {

struct DeviceTensor {
  static constexpr int kMaxRank = 8;

  float* data = nullptr;
  int32_t rank = 0;
  int64_t shape[kMaxRank] = {};
  int64_t strides[kMaxRank] = {};  // in elements; entries at index >= rank are zero

  // Densely packed row-major view of the first `rank` extents (extents are not checked here).
  static DeviceTensor Contiguous(float* data, const int64_t* extents, int rank) {
    if (static_cast<unsigned>(rank) > static_cast<unsigned>(kMaxRank)) {
      throw std::runtime_error("DeviceTensor: rank out of range");
    }
    DeviceTensor view;
    view.data = data;
    view.rank = rank;
    int64_t stride = 1;
    for (int i = rank - 1; i >= 0; --i) {
      view.shape[i] = extents[i];
      view.strides[i] = stride;
      stride *= extents[i];
    }
    return view;
  }
  static DeviceTensor Contiguous(float* data, std::initializer_list<int64_t> extents) {
    return Contiguous(data, extents.begin(), static_cast<int>(extents.size()));
  }

  // Row-major dense, ignoring the strides of extent-1 dimensions; a view with an empty dimension at or
  // after the first stride mismatch holds nothing and counts as contiguous.
  bool IsContiguous() const {
    int64_t expected = 1;
    for (int i = rank - 1; i >= 0; --i) {
      if (shape[i] == 0) return true;
      if (shape[i] != 1 && strides[i] != expected) return false;
      expected *= shape[i];
    }
    return true;
  }

  // Element count; 0 for rank 0. Throws on a negative extent.
  int64_t Numel() const {
    if (rank <= 0) return 0;
    int64_t count = 1;
    for (int i = 0; i < rank; ++i) {
      if (shape[i] < 0) throw std::runtime_error("DeviceTensor: negative shape dimension");
      count *= shape[i];
    }
    return count;
  }
};

template <typename T>
class DeviceBuffer {
 public:
  DeviceBuffer() = default;

  // Owning, uninitialised storage for `count` elements.
  explicit DeviceBuffer(uint64_t count) {
    if (count == 0) return;
    // A count whose byte size does not fit 64 bits cannot be allocated; refuse it rather than let the
    // byte size wrap to a small allocation.
    if (count > std::numeric_limits<uint64_t>::max() / sizeof(T)) {
      ::varnix::cuda::CheckCuda(cudaErrorMemoryAllocation, "DeviceBuffer::cudaMalloc");
    }
    T* ptr = nullptr;
    ::varnix::cuda::CheckCuda(cudaMalloc(&ptr, static_cast<std::size_t>(count * sizeof(T))),
                              "DeviceBuffer::cudaMalloc");
    ptr_ = ptr;
    count_ = count;
  }

  DeviceBuffer(DeviceBuffer&& other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        owns_(std::exchange(other.owns_, true)) {}
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
      count_ = std::exchange(other.count_, 0);
      owns_ = std::exchange(other.owns_, true);
    }
    return *this;
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { Reset(); }

  // Frees owned memory (a failing cudaFree is ignored) and leaves the buffer empty.
  void Reset() {
    if (owns_ && ptr_ != nullptr) static_cast<void>(cudaFree(ptr_));
    ptr_ = nullptr;
    count_ = 0;
    owns_ = true;
  }

  // A handle over memory that somebody else keeps alive; never freed here.
  static DeviceBuffer Wrap(T* ptr, uint64_t count) {
    DeviceBuffer buffer;
    buffer.ptr_ = ptr;
    buffer.count_ = count;
    buffer.owns_ = false;
    return buffer;
  }

  T* data() { return ptr_; }
  const T* get() const { return ptr_; }
  uint64_t size() const { return count_; }
  uint64_t bytes() const { return count_ * sizeof(T); }
  bool owns() const { return owns_; }

  // Host-to-device copy of all size() elements: synchronous on the null stream, queued otherwise (the
  // host data must then stay unchanged until the stream has passed the copy).
  void Upload(const T* host, uint64_t n, CUstream_st* stream) {
    if (n != count_) throw std::runtime_error("DeviceBuffer::Upload size mismatch");
    if (count_ == 0) return;
    if (host == nullptr) throw std::runtime_error("DeviceBuffer::Upload null host pointer");
    const cudaError_t error = stream == nullptr ? cudaMemcpy(ptr_, host, bytes(), cudaMemcpyHostToDevice)
                                                : cudaMemcpyAsync(ptr_, host, bytes(), cudaMemcpyHostToDevice, stream);
    ::varnix::cuda::CheckCuda(error, "DeviceBuffer::Upload");
  }
  void Upload(const std::vector<T>& host, CUstream_st* stream) { Upload(host.data(), host.size(), stream); }

 private:
  T* ptr_ = nullptr;
  uint64_t count_ = 0;
  bool owns_ = true;
};

// The handle through which forward passes receive their transient arena.
class WorkspacePool {
 public:
  TransientBufferArena<CudaSlabBackend> arena;
};

// Throws std::runtime_error "<what>: <CUDA error text>" unless `err` is cudaSuccess.
TENSOREL_EXPORT void CheckCuda(cudaError_t err, const char* what);

// A new owning buffer holding the tensor's values (no allocation for an empty tensor).
TENSOREL_EXPORT DeviceBuffer<float> UploadToDevice(const varnix::nn::SafetensorsTensor& t, CUstream_st* stream);

// Fills `dst`, which must already hold exactly the tensor's element count.
TENSOREL_EXPORT void UploadTo(DeviceBuffer<float>& dst, const varnix::nn::SafetensorsTensor& t, CUstream_st* stream);

// Blocks for a grid-stride loop over n elements: ceil(n / threads_per_block), at most 4096; 0 for n <= 0.
TENSOREL_EXPORT int ChooseGridSize(int64_t n, int threads_per_block);

// The stream operators queue on; null is the CUDA default stream.
TENSOREL_EXPORT CUstream_st* ResolveStream(CUstream_st* stream);

}  // namespace varnix::cuda::nn
