/*
 * Runs stream work in the deferred mode. There is one FIFO queue per stream, each with its own
 * detached thread, and all of them share one mutex and condition variable in a process-wide State.
 * Enqueue appends an item together with the points it must wait for, and starts the queue's thread
 * on first use. The thread runs items only while `done` < `released`, so queued work is held until
 * Reached, WaitFor or WaitForAllStreams release everything queued so far. A StreamPoint counts as
 * reached once its queue's `done` is at least its position; events, synchronisation and
 * cross-stream waits are all built on that test.
 */
#include "gpu_host/stream_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/environment.h"

namespace varnix::gpu_host {

// A queue never moves or dies once made, so StreamPoints may keep pointing at it.
class StreamQueue {
 public:
  struct Item {
    std::function<void()> work;
    // Points in this or other queues that must be reached before `work` starts.
    std::vector<StreamPoint> after;
  };

  explicit StreamQueue(bool blocking) : blocking(blocking) {}

  // Everything below is guarded by the state's mutex.
  const bool blocking;
  std::deque<Item> items;
  // Positions are 1-based: the first item queued gives the point {queue, 1}.
  std::uint64_t queued = 0;    // items ever queued
  std::uint64_t done = 0;      // items that have run
  // Moved up to `queued` only by ReleaseAllLocked; work queued after a release stays held until
  // the next one.
  std::uint64_t released = 0;  // items that may run
  // Set by DetachQueue; the thread returns once its remaining items have run.
  bool closing = false;
  // Ensures a queue gets exactly one thread.
  bool started = false;
};

namespace {

bool DeferredFromEnvironment() {
  const auto text = platform::GetEnv("VARNIX_GPU_HOST_DEFERRED_STREAMS");
  // Only the exact text "1" turns the deferred mode on; "true" or "01" leave it off.
  return text && *text == "1";
}

struct State {
  std::mutex mutex;
  std::condition_variable progress;
  // Atomic so the mode can be read on every call without taking the mutex.
  std::atomic<bool> deferred{DeferredFromEnvironment()};
  // The single queue shared by the null stream, cudaStreamLegacy and cudaStreamPerThread, made
  // blocking on first use.
  StreamQueue* legacy = nullptr;
  // Streams missing here, because they are unknown or already destroyed, get blocking queues.
  std::unordered_map<cudaStream_t, unsigned> created;  // flags of live created streams
  // DetachQueue erases a stream's entry, so a later stream at the same address gets a fresh queue.
  std::unordered_map<cudaStream_t, StreamQueue*> queues;
  // Queues are never freed: points recorded in events and items may name a destroyed stream's queue.
  std::vector<std::unique_ptr<StreamQueue>> all;

  // The caller holds the mutex; the returned pointer stays valid for the life of the process.
  StreamQueue* NewQueue(bool blocking) {
    all.push_back(std::make_unique<StreamQueue>(blocking));
    return all.back().get();
  }
};

// Never destroyed: stream threads may still run while the process ends.
State& TheState() {
  static State* const state = new State;
  return *state;
}

bool IsLegacy(cudaStream_t stream) {
  return stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread;
}

// For example a queue with queued 5, done 2 and released 2 gets released 5, and its thread then
// runs items 3 to 5.
void ReleaseAllLocked(State& state) {
  for (const auto& queue : state.all) queue->released = queue->queued;
  state.progress.notify_all();
}

void RunQueue(State& state, StreamQueue* queue) {
  std::unique_lock lock(state.mutex);
  while (true) {
    // Closing with items left still runs them, because DetachQueue releases them first.
    state.progress.wait(lock, [queue] {
      return (!queue->items.empty() && queue->done < queue->released) || (queue->closing && queue->items.empty());
    });
    if (queue->items.empty()) return;
    StreamQueue::Item item = std::move(queue->items.front());
    queue->items.pop_front();
    // Each wait drops the lock, so other queues can make the progress this item needs.
    for (const StreamPoint& point : item.after) {
      state.progress.wait(lock, [&point] { return point.queue->done >= point.position; });
    }
    // Unlocked so the work may itself call stream functions that take the mutex.
    lock.unlock();
    item.work();
    item.work = nullptr;  // what the work captured dies before the work counts as done
    lock.lock();
    // Wakes waiters in WaitFor, WaitForAllStreams and other queues' dependency waits.
    ++queue->done;
    state.progress.notify_all();
  }
}

StreamQueue* QueueOfLocked(State& state, cudaStream_t stream) {
  if (IsLegacy(stream)) {
    if (state.legacy == nullptr) state.legacy = state.NewQueue(true);
    return state.legacy;
  }
  // operator[] inserts a null entry, which is filled below on first use.
  auto& queue = state.queues[stream];
  if (queue == nullptr) {
    const auto flags = state.created.find(stream);
    // Blocking unless the stream was created with cudaStreamNonBlocking.
    queue = state.NewQueue(flags == state.created.end() || (flags->second & cudaStreamNonBlocking) == 0);
  }
  return queue;
}

}  // namespace

bool DeferredStreams() { return TheState().deferred.load(std::memory_order_relaxed); }

void SetStreamMode(StreamMode mode) {
  const bool deferred = mode == StreamMode::Deferred;
  // Drains every queue first, so no held work runs after calls made in the immediate mode.
  if (!deferred) WaitForAllStreams();
  TheState().deferred.store(deferred);
}

StreamMode CurrentStreamMode() { return DeferredStreams() ? StreamMode::Deferred : StreamMode::Immediate; }

StreamQueue* QueueOf(cudaStream_t stream) {
  if (!DeferredStreams()) return nullptr;
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  return QueueOfLocked(state, stream);
}

void AttachQueue(cudaStream_t stream, unsigned flags) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  // Only records the flags; the queue itself is made on first use.
  state.created[stream] = flags;
}

// Like CUDA, destroying a stream does not wait: its queued work still runs, then its thread ends.
void DetachQueue(cudaStream_t stream) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.created.erase(stream);
  const auto found = state.queues.find(stream);
  // A stream that never had a queue only loses its flags.
  if (found == state.queues.end()) return;
  found->second->closing = true;
  state.queues.erase(found);
  // Releases every queue, not only this one, so the closing thread can finish its items and exit.
  ReleaseAllLocked(state);
}

StreamPoint Enqueue(cudaStream_t stream, std::function<void()> work, StreamPoint after) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  StreamQueue* queue = QueueOfLocked(state, stream);
  StreamQueue::Item item{std::move(work), {}};
  if (after.queue != nullptr) item.after.push_back(after);
  // Legacy work waits for the latest queued item of each other blocking queue with unfinished
  // work: a blocking stream with queued 4 and done 1 adds the point {stream, 4}.
  if (queue == state.legacy) {
    for (const auto& other : state.all) {
      if (other.get() != queue && other->blocking && other->queued > other->done) {
        item.after.push_back({other.get(), other->queued});
      }
    }
  } else if (queue->blocking && state.legacy != nullptr && state.legacy->queued > state.legacy->done) {
    item.after.push_back({state.legacy, state.legacy->queued});
  }
  queue->items.push_back(std::move(item));
  ++queue->queued;
  if (!queue->started) {
    queue->started = true;
    // The thread captures State by reference, which is safe only because TheState is never
    // destroyed.
    std::thread([&state, queue] { RunQueue(state, queue); }).detach();
  }
  return {queue, queue->queued};
}

StreamPoint LatestPoint(cudaStream_t stream) {
  if (!DeferredStreams()) return {};
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  StreamQueue* queue = QueueOfLocked(state, stream);
  // An empty point is treated as already reached by Reached and WaitFor.
  return queue->queued == 0 ? StreamPoint{} : StreamPoint{queue, queue->queued};
}

bool Reached(StreamPoint point) {
  if (point.queue == nullptr) return true;
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  // Releasing here makes a polling loop eventually see the point reached.
  ReleaseAllLocked(state);
  return point.queue->done >= point.position;
}

void WaitFor(StreamPoint point) {
  if (point.queue == nullptr) return;
  State& state = TheState();
  std::unique_lock lock(state.mutex);
  ReleaseAllLocked(state);
  state.progress.wait(lock, [&point] { return point.queue->done >= point.position; });
}

void WaitForAllStreams() {
  State& state = TheState();
  std::unique_lock lock(state.mutex);
  ReleaseAllLocked(state);
  std::vector<StreamPoint> points;
  // Positions are taken once, so work queued after this, even by running work, is not waited for.
  for (const auto& queue : state.all) points.push_back({queue.get(), queue->queued});
  for (const StreamPoint& point : points) {
    state.progress.wait(lock, [&point] { return point.queue->done >= point.position; });
  }
}

}  // namespace varnix::gpu_host
