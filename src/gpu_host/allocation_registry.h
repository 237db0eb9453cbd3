// Every device and pinned allocation with its exact size, so frees, copies and memsets can be checked
// against real bounds and directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "gpu_host/runtime_types.h"

namespace varnix::gpu_host {

enum class MemoryKind { Device, Pinned };

// Where a byte range lies.
enum class Region {
  Host,    // ordinary host memory: overlaps no registered allocation
  Device,  // wholly inside one device allocation
  Pinned,  // wholly inside one pinned host allocation
  Overrun  // starts in or runs into an allocation but does not fit inside it
};

class AllocationRegistry {
 public:
  // The memory the device pretends to have; larger totals fail as an exhausted device would.
  static constexpr std::size_t kDeviceBytes = std::size_t{8} << 30;

  static AllocationRegistry& Instance();

  // 256-byte aligned, exactly `bytes` long (0 bytes gives null).
  cudaError_t Allocate(MemoryKind kind, std::size_t bytes, void** out);
  // Only the start of a live allocation of the same kind may be freed; null is accepted.
  cudaError_t Free(MemoryKind kind, void* pointer);
  Region Classify(const void* pointer, std::size_t bytes) const;

  void FailNext(unsigned count);
  std::size_t LiveCount() const;
  std::size_t LiveBytes() const;
  std::size_t TotalCount() const;
  std::size_t DeviceBytesInUse() const;

 private:
  struct Entry {
    std::size_t bytes;
    MemoryKind kind;
  };

  mutable std::mutex mutex_;
  std::map<std::uintptr_t, Entry> entries_;
  std::size_t device_bytes_ = 0;
  std::size_t live_bytes_ = 0;
  std::size_t total_count_ = 0;
  unsigned failures_pending_ = 0;
};

}  // namespace varnix::gpu_host
