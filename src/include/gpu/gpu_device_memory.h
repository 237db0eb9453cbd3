// Device scratch memory for forward passes: TransientBufferArena carves short-lived buffers out of a few
// large slabs by bumping an offset and rewinds them all at once, so a steady workload calls cudaMalloc
// only in its first stage. Compiled into every library that includes it; instantiated with the CUDA slab
// backend. Users link VarnixGpuRuntime and Chronicle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "include/gpu/cuda_portability.h"
#include "log/log.h"

namespace varnix {

namespace cuda {

// Throws std::runtime_error "<what>: <CUDA error text>" unless `error` is cudaSuccess.
inline void CheckCuda(cudaError_t error, const char* what) {
  if (error == cudaSuccess) return;
  throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(error));
}

// Slabs straight from cudaMalloc, or lent by a caller.
struct CudaSlabBackend {
  class Slab {
   public:
    Slab() = default;
    Slab(void* device_ptr, uint64_t size, bool owns) : ptr(device_ptr), bytes(size), owned(owns) {}
    Slab(Slab&& other) noexcept
        : ptr(std::exchange(other.ptr, nullptr)),
          bytes(std::exchange(other.bytes, 0)),
          owned(std::exchange(other.owned, true)) {}
    Slab& operator=(Slab&& other) noexcept {
      if (this != &other) {
        Reset();
        ptr = std::exchange(other.ptr, nullptr);
        bytes = std::exchange(other.bytes, 0);
        owned = std::exchange(other.owned, true);
      }
      return *this;
    }
    Slab(const Slab&) = delete;
    Slab& operator=(const Slab&) = delete;
    ~Slab() { Reset(); }

    // Frees an owned block (a failing cudaFree is ignored: there is nothing left to do with the block).
    void Reset() {
      if (owned && ptr != nullptr) static_cast<void>(cudaFree(ptr));
      ptr = nullptr;
      bytes = 0;
      owned = true;
    }
    void* DevicePointer() const { return ptr; }

    void* ptr = nullptr;
    uint64_t bytes = 0;
    bool owned = true;
  };

  Slab CreateSlab(uint64_t bytes) const {
    if (bytes == 0) return Slab();
    void* ptr = nullptr;
    CheckCuda(cudaMalloc(&ptr, static_cast<std::size_t>(bytes)), "CudaSlabBackend::CreateSlab");
    return Slab(ptr, bytes, true);
  }

  Slab BorrowSlab(void* ptr, uint64_t bytes) const { return Slab(ptr, bytes, false); }
};

}  // namespace cuda

// Name of a slab backend in log lines.
template <typename Backend>
constexpr const char* GpuBackendName();

template <>
constexpr const char* GpuBackendName<cuda::CudaSlabBackend>() {
  return "host";
}

namespace gpu_memory_log {

// The device-pool growth line: "gpu.pool.grow backend=... pool=... reason=... old_capacity=...
// new_capacity=... slabs=...".
inline void PoolGrowth(std::string_view backend, std::string_view pool, std::string_view reason, uint64_t old_capacity,
                       uint64_t new_capacity, uint64_t slabs) {
  if (!log::IsEnabled(log::Level::Info, log::Category::GpuPool)) return;
  log::Message message(log::Level::Info, log::Category::GpuPool, __FILE__, __LINE__, "PoolGrowth");
  message.stream() << "gpu.pool.grow backend=" << backend << " pool=" << pool << " reason=" << reason
                   << " old_capacity=" << old_capacity << " new_capacity=" << new_capacity << " slabs=" << slabs;
}

}  // namespace gpu_memory_log

enum class TransientReleasePolicy : int32_t {
  Pooled = 0,        // slabs survive Reset and serve many allocations each
  ExactRelease = 1,  // one slab per allocation, all freed at Reset
};

template <typename Backend>
class TransientBufferArena {
 public:
  explicit TransientBufferArena(TransientReleasePolicy policy = TransientReleasePolicy::Pooled)
      : backend_(std::in_place), backend_ptr_(&*backend_), policy_(policy) {}
  ~TransientBufferArena() { ResetSlab(); }
  TransientBufferArena(const TransientBufferArena&) = delete;
  TransientBufferArena& operator=(const TransientBufferArena&) = delete;
  TransientBufferArena(TransientBufferArena&&) = delete;
  TransientBufferArena& operator=(TransientBufferArena&&) = delete;

  // A block of `bytes` aligned to `alignment` (a power of two) within its slab; null for 0 bytes. Valid
  // until the stage ends.
  void* Allocate(uint64_t bytes, uint64_t alignment) {
    if (bytes == 0) return nullptr;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
      throw std::runtime_error("TransientBufferArena::Allocate: alignment must be a power of two");
    }
    if (policy_ == TransientReleasePolicy::Pooled) {
      for (SlabEntry& entry : slabs_) {
        if (void* ptr = TryAllocateIn(entry, bytes, alignment)) {
          NoteAllocation(bytes);
          return ptr;
        }
      }
    }
    AppendSlab(SlabBytesForRequest(bytes, alignment), "append");
    ++stage_grow_count_;
    void* ptr = TryAllocateIn(slabs_.back(), bytes, alignment);
    if (ptr == nullptr) {
      throw std::runtime_error(
          FormatLimitError("TransientBufferArena::Allocate: new transient slab cannot satisfy allocation", bytes));
    }
    NoteAllocation(bytes);
    return ptr;
  }

  // Makes one stage of `bytes` fit without growing later: replaces the slabs by one of exactly `bytes`
  // unless the capacity already suffices.
  void Reserve(uint64_t bytes) {
    if (policy_ == TransientReleasePolicy::ExactRelease) {
      throw std::runtime_error("TransientBufferArena::Reserve: ExactRelease allocates only at Allocate");
    }
    if (!slabs_.empty() && capacity_bytes() >= bytes) return;
    if (HasLiveAllocations()) {
      throw std::runtime_error(
          "TransientBufferArena::Reserve: cannot grow while allocations are live; Reset() first or Reserve peak "
          "size before Allocate");
    }
    ResetSlab();
    if (bytes > 0) AppendSlab(bytes, "reserve");
  }

  // Ends the stage: every pointer handed out becomes invalid.
  void Reset() {
    if (policy_ == TransientReleasePolicy::ExactRelease) {
      ResetSlab();
      return;
    }
    for (SlabEntry& entry : slabs_) entry.used = 0;
    ClearStageStats();
  }

  // Replaces every slab by the caller's block, which must outlive its use here. A null pointer or 0 bytes
  // leaves the arena empty.
  void BindExternalMemory(void* ptr, uint64_t bytes) {
    if (HasLiveAllocations()) {
      throw std::runtime_error(
          "TransientBufferArena::BindExternalMemory: cannot replace slabs while allocations are live");
    }
    ResetSlab();
    if (ptr == nullptr || bytes == 0) return;
    if (backend_ptr_ == nullptr)
      throw std::runtime_error("TransientBufferArena::BindExternalMemory: backend is missing");
    slabs_.push_back(SlabEntry{backend_ptr_->BorrowSlab(ptr, bytes), bytes, 0});
  }

  void ReleaseDeviceMemory() { ResetSlab(); }

  uint64_t capacity_bytes() const {
    uint64_t total = 0;
    for (const SlabEntry& entry : slabs_) total += entry.capacity;
    return total;
  }
  uint64_t used_bytes() const {
    uint64_t total = 0;
    for (const SlabEntry& entry : slabs_) total += entry.used;
    return total;
  }
  uint64_t remaining_bytes() const {
    uint64_t total = 0;
    for (const SlabEntry& entry : slabs_) {
      if (entry.used < entry.capacity) total += entry.capacity - entry.used;
    }
    return total;
  }
  uint64_t slab_count() const { return slabs_.size(); }
  TransientReleasePolicy policy() const { return policy_; }
  uint64_t stage_requested_bytes() const { return stage_requested_bytes_; }
  uint64_t stage_padding_bytes() const { return stage_padding_bytes_; }
  uint64_t stage_largest_request() const { return stage_largest_request_; }
  uint64_t stage_grow_count() const { return stage_grow_count_; }
  uint64_t reported_capacity() const { return reported_capacity_; }

 private:
  struct SlabEntry {
    typename Backend::Slab slab;
    uint64_t capacity = 0;
    uint64_t used = 0;  // bump offset, padding included; 0 when nothing is live in the slab
  };

  static constexpr uint64_t kSmallSlabBytes = uint64_t{16} << 20;
  static constexpr uint64_t kLargeSlabBytes = uint64_t{64} << 20;

  static uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

  void* TryAllocateIn(SlabEntry& entry, uint64_t bytes, uint64_t alignment) {
    const uint64_t offset = AlignUp(entry.used, alignment);
    if (offset < entry.used || entry.capacity < bytes || entry.capacity - bytes < offset) return nullptr;
    stage_padding_bytes_ += offset - entry.used;
    entry.used = offset + bytes;
    return static_cast<char*>(entry.slab.DevicePointer()) + offset;
  }

  uint64_t SlabBytesForRequest(uint64_t bytes, uint64_t alignment) const {
    if (policy_ == TransientReleasePolicy::ExactRelease) {
      const uint64_t align = alignment == 0 ? 256 : alignment;
      const uint64_t rounded = AlignUp(bytes, align);
      return rounded < bytes ? bytes : rounded;
    }
    if (bytes <= kSmallSlabBytes) return kSmallSlabBytes;
    if (bytes <= kLargeSlabBytes) return kLargeSlabBytes;
    const uint64_t rounded = AlignUp(bytes, kLargeSlabBytes);
    return rounded < bytes ? bytes : rounded;
  }

  void AppendSlab(uint64_t bytes, std::string_view reason) {
    const uint64_t capacity = capacity_bytes();
    if (bytes > QueryMaxTransientBytes() - capacity) {
      throw std::runtime_error(
          FormatLimitError("TransientBufferArena: allocation would exceed transient budget", bytes));
    }
    if (backend_ptr_ == nullptr) throw std::runtime_error("TransientBufferArena::Allocate: backend is missing");
    slabs_.push_back(SlabEntry{backend_ptr_->CreateSlab(bytes), bytes, 0});
    const uint64_t new_capacity = capacity + bytes;
    if (new_capacity > reported_capacity_) {
      gpu_memory_log::PoolGrowth(GpuBackendName<Backend>(), "transient_arena", reason, reported_capacity_, new_capacity,
                                 slabs_.size());
      reported_capacity_ = new_capacity;
    }
  }

  void ResetSlab() {
    slabs_.clear();
    ClearStageStats();
  }

  void ClearStageStats() {
    stage_requested_bytes_ = 0;
    stage_padding_bytes_ = 0;
    stage_largest_request_ = 0;
    stage_grow_count_ = 0;
  }

  void NoteAllocation(uint64_t bytes) {
    stage_requested_bytes_ += bytes;
    stage_largest_request_ = std::max(stage_largest_request_, bytes);
  }

  bool HasLiveAllocations() const {
    return std::any_of(slabs_.begin(), slabs_.end(), [](const SlabEntry& entry) { return entry.used != 0; });
  }

  // The CUDA backend sets no budget of its own: device memory runs out first.
  uint64_t QueryMaxTransientBytes() const { return std::numeric_limits<uint64_t>::max(); }

  std::string FormatLimitError(const char* message, uint64_t requested) const {
    char text[768];
    std::snprintf(text, sizeof text,
                  "%s: requested=%zu used=%zu capacity=%zu slabs=%zu largest=%zu padding=%zu unused_tail=%zu grow=%zu",
                  message, static_cast<std::size_t>(requested), static_cast<std::size_t>(used_bytes()),
                  static_cast<std::size_t>(capacity_bytes()), slabs_.size(),
                  static_cast<std::size_t>(stage_largest_request_), static_cast<std::size_t>(stage_padding_bytes_),
                  static_cast<std::size_t>(remaining_bytes()), static_cast<std::size_t>(stage_grow_count_));
    return text;
  }

  std::optional<Backend> backend_;
  Backend* backend_ptr_ = nullptr;
  std::vector<SlabEntry> slabs_;
  TransientReleasePolicy policy_ = TransientReleasePolicy::Pooled;
  uint64_t stage_requested_bytes_ = 0;
  uint64_t stage_padding_bytes_ = 0;
  uint64_t stage_largest_request_ = 0;
  uint64_t stage_grow_count_ = 0;
  uint64_t reported_capacity_ = 0;
};

}  // namespace varnix
