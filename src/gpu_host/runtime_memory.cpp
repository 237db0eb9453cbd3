// Allocation, copies and memsets, checked against the allocation registry; copies and memsets run on
// their stream (the legacy default stream for the synchronous calls).
#include <cstring>
#include <memory>
#include <vector>

#include "gpu_host/allocation_registry.h"
#include "gpu_host/host_control.h"
#include "gpu_host/runtime_api.h"
#include "gpu_host/runtime_internal.h"
#include "gpu_host/stream_queue.h"

namespace varnix::gpu_host {
namespace {

// Row pitches from cudaMallocPitch are rounded up to a multiple of this many bytes.
constexpr std::size_t kPitchAlignment = 512;

// Pinned memory counts as host memory in every direction check.
bool IsHost(Region region) { return region == Region::Host || region == Region::Pinned; }

// CheckCopy's result: the error and where each range was found, which Copy2D needs to decide on
// staging and waiting.
struct CopyRegions {
  cudaError_t error;
  Region to;
  Region from;
};

// Whether the source and destination ranges lie where `kind` says they do, and where they lie.
CopyRegions CheckCopy(void* dst, std::size_t dst_extent, const void* src, std::size_t src_extent, cudaMemcpyKind kind) {
  // A kind outside the enum range fails before the pointers are looked at; Copy2D returns on any
  // error, so the regions given with it are not read.
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
    return {cudaErrorInvalidMemcpyDirection, Region::Host, Region::Host};
  }
  if (dst == nullptr || src == nullptr) return {cudaErrorInvalidValue, Region::Host, Region::Host};
  const AllocationRegistry& registry = AllocationRegistry::Instance();
  const Region to = registry.Classify(dst, dst_extent);
  const Region from = registry.Classify(src, src_extent);
  // An Overrun classification of either range fails whatever the kind, before the direction is
  // compared.
  if (to == Region::Overrun || from == Region::Overrun) return {cudaErrorInvalidValue, to, from};
  bool matches = true;
  switch (kind) {
    case cudaMemcpyHostToHost: matches = IsHost(from) && IsHost(to); break;
    case cudaMemcpyHostToDevice: matches = IsHost(from) && to == Region::Device; break;
    case cudaMemcpyDeviceToHost: matches = from == Region::Device && IsHost(to); break;
    case cudaMemcpyDeviceToDevice: matches = from == Region::Device && to == Region::Device; break;
    // cudaMemcpyDefault accepts any pair of regions that passed the Overrun check.
    case cudaMemcpyDefault: break;
  }
  return {matches ? cudaSuccess : cudaErrorInvalidValue, to, from};
}

// Any classification other than Device fails, so memsets only reach device allocations.
cudaError_t CheckDeviceRange(const void* pointer, std::size_t extent) {
  if (pointer == nullptr) return cudaErrorInvalidValue;
  return AllocationRegistry::Instance().Classify(pointer, extent) == Region::Device ? cudaSuccess
                                                                                    : cudaErrorInvalidValue;
}

// Copies `height` rows of `width` bytes on `stream`, with CUDA's host synchronisation: pageable host
// sources are staged at the call (the caller may reuse them at once), pageable host destinations and
// host-to-host copies are waited for, the synchronous calls also wait for copies from pinned memory,
// and device-to-device copies never wait.
cudaError_t Copy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                   std::size_t height, cudaMemcpyKind kind, cudaStream_t stream, bool synchronous_call) {
  // Pitch is tested before the empty-size return, so width 600 with dpitch 512 fails even when
  // height is 0.
  if (width > dpitch || width > spitch) return cudaErrorInvalidPitchValue;
  if (width == 0 || height == 0) return cudaSuccess;
  // Each extent runs from the first byte to the end of the last row: pitch 512, width 100 and
  // height 3 give 512 * 2 + 100 = 1124 bytes, not 1536.
  const CopyRegions regions = CheckCopy(dst, dpitch * (height - 1) + width, src, spitch * (height - 1) + width, kind);
  if (regions.error != cudaSuccess) return regions.error;
  const bool device_to_device = regions.from == Region::Device && regions.to == Region::Device;
  // Only pageable host sources going to device are staged, and only in the deferred mode, where
  // the copy runs after this call has returned.
  const bool staged = regions.from == Region::Host && regions.to == Region::Device && DeferredStreams();
  // cudaMemcpyAsync from device to pinned memory does not wait, while cudaMemcpy to pinned memory
  // does, because it is synchronous and neither device-to-device nor staged.
  const bool wait = regions.to == Region::Host || (IsHost(regions.from) && IsHost(regions.to)) ||
                    (synchronous_call && !device_to_device && !staged);
  // Copies height rows of width bytes from a given base and pitch into dst; memmove tolerates
  // overlapping ranges.
  auto rows = [dst, dpitch, width, height](const char* from, std::size_t from_pitch) {
    for (std::size_t row = 0; row < height; ++row) {
      std::memmove(static_cast<char*>(dst) + row * dpitch, from + row * from_pitch, width);
    }
  };
  if (staged) {
    // Rows are packed with pitch equal to width, and the shared_ptr keeps the buffer alive until
    // the queued copy has run.
    auto staging = std::make_shared<std::vector<char>>(width * height);
    for (std::size_t row = 0; row < height; ++row) {
      std::memcpy(staging->data() + row * width, static_cast<const char*>(src) + row * spitch, width);
    }
    RunOnStream(stream, [rows, staging, width] { rows(staging->data(), width); });
  } else {
    // An unstaged copy reads src when the stream runs it, so in the deferred mode the source must
    // stay valid until then unless this call waits.
    RunOnStream(stream, [rows, src, spitch] { rows(static_cast<const char*>(src), spitch); });
  }
  // Waits for the stream's latest point, read after this copy was submitted.
  if (wait) WaitFor(LatestPoint(stream));
  return cudaSuccess;
}

cudaError_t Set2D(void* pointer, std::size_t pitch, int value, std::size_t width, std::size_t height,
                  cudaStream_t stream) {
  // Here width beyond pitch is cudaErrorInvalidValue, where Copy2D uses
  // cudaErrorInvalidPitchValue.
  if (width > pitch) return cudaErrorInvalidValue;
  if (width == 0 || height == 0) return cudaSuccess;
  // The strided span, computed as in Copy2D, must classify as device memory.
  const cudaError_t checked = CheckDeviceRange(pointer, pitch * (height - 1) + width);
  if (checked != cudaSuccess) return checked;
  // Captures everything by value and never waits, so even the synchronous memset calls return
  // after submitting the fill.
  RunOnStream(stream, [pointer, pitch, value, width, height] {
    for (std::size_t row = 0; row < height; ++row) std::memset(static_cast<char*>(pointer) + row * pitch, value, width);
  });
  return cudaSuccess;
}

cudaError_t CheckStream(cudaStream_t stream) {
  return IsKnownStream(stream) ? cudaSuccess : cudaErrorInvalidResourceHandle;
}

}  // namespace

// These forward to the allocation registry: FailNext(count) for the coming allocations, and its
// live and total counters.
void FailNextAllocations(unsigned count) { AllocationRegistry::Instance().FailNext(count); }
std::size_t LiveAllocationCount() { return AllocationRegistry::Instance().LiveCount(); }
std::size_t LiveAllocationBytes() { return AllocationRegistry::Instance().LiveBytes(); }
std::size_t TotalAllocationCount() { return AllocationRegistry::Instance().TotalCount(); }

}  // namespace varnix::gpu_host

using varnix::gpu_host::AllocationRegistry;
using varnix::gpu_host::MemoryKind;
using varnix::gpu_host::Report;

// The registry's result is recorded as the last error when it is a failure and is returned either
// way.
cudaError_t cudaMalloc(void** ptr, std::size_t size) {
  return Report(AllocationRegistry::Instance().Allocate(MemoryKind::Device, size, ptr));
}

cudaError_t cudaMallocPitch(void** ptr, std::size_t* pitch, std::size_t width, std::size_t height) {
  if (ptr == nullptr || pitch == nullptr) return Report(cudaErrorInvalidValue);
  const std::size_t alignment = varnix::gpu_host::kPitchAlignment;
  // Rounds up to a multiple of 512: width 1000 gives (1000 + 511) / 512 * 512 = 1024, and width 0
  // gives pitch 0.
  const std::size_t rounded = (width + alignment - 1) / alignment * alignment;
  // rounded < width catches wraparound for widths near SIZE_MAX; dividing the device size by
  // height bounds rounded * height without forming a product that could overflow.
  if (rounded < width || (height != 0 && rounded > AllocationRegistry::kDeviceBytes / height)) {
    *ptr = nullptr;
    return Report(cudaErrorMemoryAllocation);
  }
  *pitch = rounded;
  return Report(AllocationRegistry::Instance().Allocate(MemoryKind::Device, rounded * height, ptr));
}

cudaError_t cudaFree(void* ptr) { return Report(AllocationRegistry::Instance().Free(MemoryKind::Device, ptr)); }

cudaError_t cudaMallocHost(void** ptr, std::size_t size) {
  return Report(AllocationRegistry::Instance().Allocate(MemoryKind::Pinned, size, ptr));
}

cudaError_t cudaFreeHost(void* ptr) { return Report(AllocationRegistry::Instance().Free(MemoryKind::Pinned, ptr)); }

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
  if (free == nullptr || total == nullptr) return Report(cudaErrorInvalidValue);
  *total = AllocationRegistry::kDeviceBytes;
  *free = *total - AllocationRegistry::Instance().DeviceBytesInUse();
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  // Zero bytes succeed before any pointer or direction check, so null pointers are accepted.
  if (count == 0) return cudaSuccess;
  // A 1-D copy is one row with both pitches equal to count, on the null stream with the
  // synchronous waiting rules.
  return Report(varnix::gpu_host::Copy2D(dst, count, src, count, count, 1, kind, nullptr, true));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  // The stream is checked before the zero-count test, so an unknown stream fails even for zero
  // bytes.
  const cudaError_t valid = varnix::gpu_host::CheckStream(stream);
  if (valid != cudaSuccess) return Report(valid);
  if (count == 0) return cudaSuccess;
  return Report(varnix::gpu_host::Copy2D(dst, count, src, count, count, 1, kind, stream, false));
}

cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind) {
  // No zero test here: Copy2D returns success for zero width or height after its pitch check.
  return Report(varnix::gpu_host::Copy2D(dst, dpitch, src, spitch, width, height, kind, nullptr, true));
}

cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                              std::size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
  const cudaError_t valid = varnix::gpu_host::CheckStream(stream);
  if (valid != cudaSuccess) return Report(valid);
  return Report(varnix::gpu_host::Copy2D(dst, dpitch, src, spitch, width, height, kind, stream, false));
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t count) {
  if (count == 0) return cudaSuccess;
  // value goes to std::memset, which stores its low byte in every byte of the range.
  return Report(varnix::gpu_host::Set2D(ptr, count, value, count, 1, nullptr));
}

cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count, cudaStream_t stream) {
  const cudaError_t valid = varnix::gpu_host::CheckStream(stream);
  if (valid != cudaSuccess) return Report(valid);
  if (count == 0) return cudaSuccess;
  return Report(varnix::gpu_host::Set2D(ptr, count, value, count, 1, stream));
}

cudaError_t cudaMemset2D(void* ptr, std::size_t pitch, int value, std::size_t width, std::size_t height) {
  // Runs on the null stream; a zero width or height returns success before the pointer is checked.
  return Report(varnix::gpu_host::Set2D(ptr, pitch, value, width, height, nullptr));
}

cudaError_t cudaMemset2DAsync(void* ptr, std::size_t pitch, int value, std::size_t width, std::size_t height,
                              cudaStream_t stream) {
  const cudaError_t valid = varnix::gpu_host::CheckStream(stream);
  if (valid != cudaSuccess) return Report(valid);
  return Report(varnix::gpu_host::Set2D(ptr, pitch, value, width, height, stream));
}
