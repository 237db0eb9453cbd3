/*
 * Backs device and pinned allocations with 256-byte-aligned host memory and records each one in an
 * address-ordered map with its size and kind. Allocate and Free keep the live, device and total
 * counters in step with that map. Classify uses the ordering to find which allocation, if any, a
 * byte range touches. FailNext arms a count of forced allocation failures. Every member takes the
 * one mutex, so the registry may be used from several threads.
 */
#include "gpu_host/allocation_registry.h"

#include <new>

namespace varnix::gpu_host {
namespace {
// Alignment passed to both new and delete; the sized-alignment delete must receive the same value.
constexpr std::align_val_t kAlignment{256};
}  // namespace

// Never destroyed: static objects of other libraries may free device memory while the process ends.
AllocationRegistry& AllocationRegistry::Instance() {
  // Allocated once and never deleted.
  static AllocationRegistry* const registry = new AllocationRegistry;
  return *registry;
}

cudaError_t AllocationRegistry::Allocate(MemoryKind kind, std::size_t bytes, void** out) {
  if (out == nullptr) return cudaErrorInvalidValue;
  *out = nullptr;
  std::lock_guard lock(mutex_);
  // Forced failures are consumed before any other check, so even a zero-byte request uses one up.
  if (failures_pending_ > 0) {
    --failures_pending_;
    return cudaErrorMemoryAllocation;
  }
  // A zero-byte request succeeds with null and is neither recorded nor counted.
  if (bytes == 0) return cudaSuccess;
  // Written as a subtraction so the sum cannot overflow. With 6 GiB in use, a 3 GiB request fails
  // because 3 exceeds 8 - 6.
  if (kind == MemoryKind::Device && bytes > kDeviceBytes - device_bytes_) return cudaErrorMemoryAllocation;
  void* pointer = ::operator new(bytes, kAlignment, std::nothrow);
  if (pointer == nullptr) return cudaErrorMemoryAllocation;
  // The address as an integer is the key, which gives Classify an ordered search.
  entries_.emplace(reinterpret_cast<std::uintptr_t>(pointer), Entry{bytes, kind});
  if (kind == MemoryKind::Device) device_bytes_ += bytes;
  live_bytes_ += bytes;
  ++total_count_;
  *out = pointer;
  return cudaSuccess;
}

cudaError_t AllocationRegistry::Free(MemoryKind kind, void* pointer) {
  if (pointer == nullptr) return cudaSuccess;
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(reinterpret_cast<std::uintptr_t>(pointer));
  // An interior pointer, an unknown pointer or a kind mismatch returns an error and frees nothing.
  if (found == entries_.end() || found->second.kind != kind) return cudaErrorInvalidValue;
  if (kind == MemoryKind::Device) device_bytes_ -= found->second.bytes;
  live_bytes_ -= found->second.bytes;
  entries_.erase(found);
  ::operator delete(pointer, kAlignment);
  return cudaSuccess;
}

Region AllocationRegistry::Classify(const void* pointer, std::size_t bytes) const {
  const auto begin = reinterpret_cast<std::uintptr_t>(pointer);
  std::lock_guard lock(mutex_);
  // upper_bound gives the first allocation starting after `begin`, so its predecessor is the only
  // one that can contain `begin`.
  auto next = entries_.upper_bound(begin);
  if (next != entries_.begin()) {
    const auto& [base, entry] = *std::prev(next);
    // The unsigned difference tests containment. For a base of 0x1000 and size 256, begin 0x1080
    // is at offset 128. A 200-byte range then exceeds the 128 bytes left and is an Overrun.
    if (begin - base < entry.bytes) {
      if (bytes > entry.bytes - (begin - base)) return Region::Overrun;
      return entry.kind == MemoryKind::Device ? Region::Device : Region::Pinned;
    }
  }
  // A host range that reaches into the next allocation is an Overrun. A zero-byte range never is.
  if (next != entries_.end() && next->first - begin < bytes) return Region::Overrun;
  return Region::Host;
}

void AllocationRegistry::FailNext(unsigned count) {
  std::lock_guard lock(mutex_);
  // This replaces any remaining count instead of adding to it.
  failures_pending_ = count;
}

std::size_t AllocationRegistry::LiveCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t AllocationRegistry::LiveBytes() const {
  std::lock_guard lock(mutex_);
  return live_bytes_;
}

std::size_t AllocationRegistry::TotalCount() const {
  std::lock_guard lock(mutex_);
  return total_count_;
}

std::size_t AllocationRegistry::DeviceBytesInUse() const {
  std::lock_guard lock(mutex_);
  return device_bytes_;
}

}  // namespace varnix::gpu_host
