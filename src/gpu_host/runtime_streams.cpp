// Streams, events and host functions. In the immediate mode work on a stream runs at the call, so a
// stream is always idle; in the deferred mode it runs later on the stream's own thread (stream_queue.h).
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "gpu_host/runtime_api.h"
#include "gpu_host/runtime_internal.h"
#include "gpu_host/stream_queue.h"

struct CUstream_st {
  unsigned int flags;
};

struct CUevent_st {
  // The time an event's latest record was reached; a fresh stamp per record, so a pending record of
  // an event that is recorded again or destroyed writes only its own.
  struct Stamp {
    std::chrono::steady_clock::time_point time;
  };

  unsigned int flags;
  std::shared_ptr<Stamp> stamp;  // null until recorded
  varnix::gpu_host::StreamPoint point;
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
  varnix::gpu_host::AttachQueue(created, flags);
  auto& handles = LiveHandles();
  std::lock_guard lock(handles.mutex);
  handles.streams.insert(created);
  *stream = created;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  {
    auto& handles = LiveHandles();
    std::lock_guard lock(handles.mutex);
    if (handles.streams.erase(stream) == 0) return Report(cudaErrorInvalidResourceHandle);
  }
  varnix::gpu_host::DetachQueue(stream);
  delete stream;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (!IsKnownStream(stream)) return Report(cudaErrorInvalidResourceHandle);
  varnix::gpu_host::WaitFor(varnix::gpu_host::LatestPoint(stream));
  return cudaSuccess;
}

// Not ready is an answer, not an error: it is not recorded as the last error.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (!IsKnownStream(stream)) return Report(cudaErrorInvalidResourceHandle);
  return varnix::gpu_host::Reached(varnix::gpu_host::LatestPoint(stream)) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (flags != 0) return Report(cudaErrorInvalidValue);
  if (!IsKnownStream(stream) || !IsKnownEvent(event)) return Report(cudaErrorInvalidResourceHandle);
  if (event->point.queue != nullptr)
    varnix::gpu_host::RunOnStream(
        stream, [] {}, event->point);
  return cudaSuccess;
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data) {
  if (fn == nullptr) return Report(cudaErrorInvalidValue);
  if (!IsKnownStream(stream)) return Report(cudaErrorInvalidResourceHandle);
  varnix::gpu_host::RunOnStream(stream, [fn, user_data] { fn(user_data); });
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  constexpr unsigned int kKnown = cudaEventBlockingSync | cudaEventDisableTiming;
  if (event == nullptr || (flags & ~kKnown) != 0) return Report(cudaErrorInvalidValue);
  auto* created = new CUevent_st{flags, nullptr, {}};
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
  auto stamp = std::make_shared<CUevent_st::Stamp>();
  event->point = varnix::gpu_host::RunOnStream(stream, [stamp] { stamp->time = std::chrono::steady_clock::now(); });
  event->stamp = std::move(stamp);
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (!IsKnownEvent(event)) return Report(cudaErrorInvalidResourceHandle);
  varnix::gpu_host::WaitFor(event->point);
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  if (!IsKnownEvent(event)) return Report(cudaErrorInvalidResourceHandle);
  return varnix::gpu_host::Reached(event->point) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return Report(cudaErrorInvalidValue);
  if (!IsKnownEvent(start) || !IsKnownEvent(end)) return Report(cudaErrorInvalidResourceHandle);
  if (((start->flags | end->flags) & cudaEventDisableTiming) != 0 || !start->stamp || !end->stamp) {
    return Report(cudaErrorInvalidResourceHandle);
  }
  if (!varnix::gpu_host::Reached(start->point) || !varnix::gpu_host::Reached(end->point)) {
    return cudaErrorNotReady;
  }
  *ms = std::chrono::duration<float, std::milli>(end->stamp->time - start->stamp->time).count();
  return cudaSuccess;
}
