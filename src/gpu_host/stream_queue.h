// Deferred execution of stream work. In the deferred mode each stream's work waits in a queue until the
// host synchronises with some stream or event (or queries one), and then runs in order on a thread of the
// stream's own, as a GPU runs it some time after the call. Memory freed while queued work still uses it is
// then a use-after-free that AddressSanitizer reports, which an immediate backend can never show.
//
// The legacy default stream (null, cudaStreamLegacy, and here also cudaStreamPerThread) is one queue: its
// work waits for the earlier work of every blocking stream, and blocking streams' work waits for its
// earlier work, as CUDA defines; streams created with cudaStreamNonBlocking do neither.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "gpu_host/host_control.h"
#include "gpu_host/runtime_types.h"

namespace varnix::gpu_host {

class StreamQueue;

// A point in one queue's order: the work queued there up to and including `position`.
struct StreamPoint {
  StreamQueue* queue = nullptr;
  std::uint64_t position = 0;
};

bool DeferredStreams();

// The queue of a stream (created on first use); null in the immediate mode. `stream` must be known.
StreamQueue* QueueOf(cudaStream_t stream);
// Called by cudaStreamCreate/Destroy for streams created by the runtime.
void AttachQueue(cudaStream_t stream, unsigned flags);
void DetachQueue(cudaStream_t stream);

// Queues `work` on the stream, with CUDA's implicit ordering against the legacy default stream, and
// after `after` when it names a point. Returns the point of the queued work.
StreamPoint Enqueue(cudaStream_t stream, std::function<void()> work, StreamPoint after);

// Runs `work` on the stream: at once in the immediate mode (an empty point), queued in the deferred one.
template <typename Work>
StreamPoint RunOnStream(cudaStream_t stream, Work&& work, StreamPoint after = {}) {
  if (DeferredStreams()) return Enqueue(stream, std::function<void()>(std::forward<Work>(work)), after);
  work();
  return {};
}

// The point the stream's queue has reached with its latest queued work; an empty point when nothing
// was ever queued (or in the immediate mode).
StreamPoint LatestPoint(cudaStream_t stream);

// Whether the work up to `point` has run; lets held work start first.
bool Reached(StreamPoint point);
// Lets held work start and waits until the work up to `point` has run.
void WaitFor(StreamPoint point);
// Lets held work start and waits until everything queued so far on every stream has run.
void WaitForAllStreams();

}  // namespace varnix::gpu_host
