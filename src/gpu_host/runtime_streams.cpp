// Streams and events. Work on a stream runs at the call, so a stream is always idle and an event
// records the wall clock at the point where the stream's earlier work has finished.
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "gpu_host/runtime_api.h"
#include "gpu_host/runtime_internal.h"

struct CUstream_st {
  unsigned int flags;
};

struct CUevent_st {
  unsigned int flags;
  bool recorded;
  std::chrono::steady_clock::time_point time;
};

namespace varnix::gpu_host {
namespace {

struct Handles {
  std::mutex mutex;
  std::unordered_set<CUstream_st*> streams;
  std::unordered_set<CUevent_st*> events;
};

// Never destroyed: static objects may release streams and events while the process ends.
Handles& LiveHandles() {
  static Handles* const handles = new Handles;
  return *handles;
}

bool IsKnownEvent(cudaEvent_t event) {
  Handles& handles = LiveHandles();
  std::lock_guard lock(handles.mutex);
  return handles.events.count(event) != 0;
}

}  // namespace

bool IsKnownStream(cudaStream_t stream) {
  if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread) return true;
  Handles& handles = LiveHandles();
  std::lock_guard lock(handles.mutex);
  return handles.streams.count(stream) != 0;
}

}  // namespace varnix::gpu_host

using varnix::gpu_host::IsKnownEvent;
using varnix::gpu_host::IsKnownStream;
using varnix::gpu_host::LiveHandles;
using varnix::gpu_host::Report;

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr || (flags & ~static_cast<unsigned int>(cudaStreamNonBlocking)) != 0) {
    return Report(cudaErrorInvalidValue);
  }
  auto* created = new CUstream_st{flags};
  auto& handles = LiveHandles();
  std::lock_guard lock(handles.mutex);
  handles.streams.insert(created);
  *stream = created;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  auto& handles = LiveHandles();
  std::lock_guard lock(handles.mutex);
  if (handles.streams.erase(stream) == 0) return Report(cudaErrorInvalidResourceHandle);
  delete stream;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  return IsKnownStream(stream) ? cudaSuccess : Report(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaStreamQuery(cudaStream_t stream) { return cudaStreamSynchronize(stream); }

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (flags != 0) return Report(cudaErrorInvalidValue);
  if (!IsKnownStream(stream) || !IsKnownEvent(event)) return Report(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  constexpr unsigned int kKnown = cudaEventBlockingSync | cudaEventDisableTiming;
  if (event == nullptr || (flags & ~kKnown) != 0) return Report(cudaErrorInvalidValue);
  auto* created = new CUevent_st{flags, false, {}};
  auto& handles = LiveHandles();
  std::lock_guard lock(handles.mutex);
  handles.events.insert(created);
  *event = created;
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  auto& handles = LiveHandles();
  std::lock_guard lock(handles.mutex);
  if (handles.events.erase(event) == 0) return Report(cudaErrorInvalidResourceHandle);
  delete event;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (!IsKnownEvent(event) || !IsKnownStream(stream)) return Report(cudaErrorInvalidResourceHandle);
  event->time = std::chrono::steady_clock::now();
  event->recorded = true;
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  return IsKnownEvent(event) ? cudaSuccess : Report(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventQuery(cudaEvent_t event) { return cudaEventSynchronize(event); }

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return Report(cudaErrorInvalidValue);
  if (!IsKnownEvent(start) || !IsKnownEvent(end)) return Report(cudaErrorInvalidResourceHandle);
  if (((start->flags | end->flags) & cudaEventDisableTiming) != 0 || !start->recorded || !end->recorded) {
    return Report(cudaErrorInvalidResourceHandle);
  }
  *ms = std::chrono::duration<float, std::milli>(end->time - start->time).count();
  return cudaSuccess;
}
