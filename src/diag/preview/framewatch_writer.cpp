// The bounded record queue, the writer thread that turns records into window lines, and the
// recorder's lifecycle (flush, shutdown, reset).
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "diag/preview/recorder_state.h"
#include "platform/paths.h"

namespace varnix::diag {
namespace framewatch_internal {
namespace {

constexpr std::chrono::nanoseconds kWindowLength = std::chrono::seconds(1);

void CountLocked(PreviewWindowAccum& accum, const PreviewRequestRecord& record) {
  switch (record.outcome) {
    case PreviewTerminalOutcome::Presented:
      ++accum.presented;
      if (!record.lost) accum.AddPresentedIntervals(record);
      break;
    case PreviewTerminalOutcome::Coalesced: ++accum.coalesced; break;
    case PreviewTerminalOutcome::Cancelled: ++accum.cancelled; break;
    case PreviewTerminalOutcome::Failed: ++accum.failed; break;
    case PreviewTerminalOutcome::Stale: ++accum.stale; break;
    case PreviewTerminalOutcome::Dropped: ++accum.dropped; break;
  }
}

// A file that cannot be opened or written is skipped for this line and tried again at the next.
void WriteWindowLocked(RecorderState& state) {
  const std::string line = FormatPreviewWindow(state.accum, state.lost);
  state.written_log += line;
  if (!state.output_path.empty()) {
    if (!state.output.is_open()) {
      state.output.open(platform::PathFromUtf8(state.output_path), std::ios::out | std::ios::app);
    }
    if (state.output.is_open()) {
      state.output << line;
      state.output.flush();
      if (!state.output) state.output.close();
    }
  }
  state.accum.Reset();
}

// A sink is the host's code on our thread; whatever it throws must not end the writer.
void CallSink(const PreviewRecordSink& sink, const PreviewRequestRecord& record) {
  try {
    sink(record);
  } catch (...) {
  }
}

void WriterLoop(RecorderState& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.changed.wait(lock,
                       [&] { return state.stop || state.flush_requested || (!state.paused && !state.queue.empty()); });
    state.busy = true;
    std::vector<PreviewRequestRecord> batch(std::make_move_iterator(state.queue.begin()),
                                            std::make_move_iterator(state.queue.end()));
    state.queue.clear();
    // One lock for the whole batch: taking it per record makes reporters and the writer hand the
    // lock back and forth, which costs far more than the counting itself.
    if (!batch.empty() && !state.accum.started) {
      state.accum.window_start = std::chrono::steady_clock::now();
      state.accum.started = true;
    }
    for (const PreviewRequestRecord& record : batch) CountLocked(state.accum, record);
    const std::shared_ptr<const PreviewRecordSink> sink = state.sink;
    state.in_sink = sink != nullptr;
    lock.unlock();

    if (sink) {
      for (const PreviewRequestRecord& record : batch) CallSink(*sink, record);
    }
    batch.clear();  // freed outside the lock

    lock.lock();
    state.in_sink = false;
    // A flush or stop closes the window once everything queued before it has been counted, even
    // records that arrived while this batch was being processed.
    const bool drained = state.queue.empty();
    const bool closing = drained && (state.flush_requested || state.stop);
    if (state.accum.started &&
        (closing || std::chrono::steady_clock::now() - state.accum.window_start >= kWindowLength)) {
      WriteWindowLocked(state);
    }
    if (drained) state.flush_requested = false;
    state.busy = false;
    if (state.stop && drained) {
      state.changed.notify_all();
      return;
    }
    lock.unlock();
    state.changed.notify_all();
    lock.lock();
  }
}

// Joins the writer after it has drained the queue and written its last line.
void StopWriter(RecorderState& state) {
  static std::mutex stopping;  // one stop at a time: a second joiner would find no thread to wait for
  std::lock_guard serialise(stopping);
  std::thread writer;
  {
    std::lock_guard lock(state.mutex);
    if (state.writer.joinable() && std::this_thread::get_id() == state.writer_id) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                              "the writer thread cannot stop itself");
    }
    state.stop = true;
    state.paused = false;
    state.changed.notify_all();
    if (!state.writer.joinable()) {
      state.stop = false;
      state.started = false;
      return;
    }
    writer = std::move(state.writer);
  }
  writer.join();
  std::lock_guard lock(state.mutex);
  state.writer_id = {};
  state.stop = false;
  state.started = false;
}

}  // namespace

void StartWriterLocked(RecorderState& state) {
  if (state.started) return;
  state.started = true;
  state.stop = false;
  try {
    state.writer = std::thread(WriterLoop, std::ref(state));
  } catch (...) {
    state.started = false;
    throw;
  }
  state.writer_id = state.writer.get_id();
}

}  // namespace framewatch_internal

using framewatch_internal::State;

// The capacities' one definition. Users of a DLL import a class's static data members, so the DLL
// must carry them even where its own code only reads their values.
constexpr size_t Framewatch::kMaxPendingRequests;
constexpr size_t Framewatch::kMaxPasses;
constexpr size_t Framewatch::kMaxSubStages;
constexpr size_t Framewatch::kMaxOpenSpans;
constexpr uint64_t Framewatch::kDefaultQueueCapacity;

void Framewatch::FlushWriter() {
  auto& state = State();
  std::unique_lock lock(state.mutex);
  // Without a running writer there is nobody to wait for; on the writer thread we would wait for ourselves.
  if (!state.started || state.stop || std::this_thread::get_id() == state.writer_id) return;
  state.paused = false;
  state.flush_requested = true;
  state.changed.notify_all();
  state.changed.wait(lock,
                     [&] { return state.stop || (state.queue.empty() && !state.busy && !state.flush_requested); });
}

void Framewatch::Shutdown() {
  auto& state = State();
  framewatch_internal::StopWriter(state);
  std::lock_guard lock(state.mutex);
  state.pending.clear();
  state.queue.clear();
  state.interned.Reset();
  state.queued = 0;
  state.lost = 0;
  state.written_log.clear();
  state.accum.Reset();
  state.flush_requested = false;
  state.output.close();
  framewatch_internal::g_mode.store(FramewatchMode::Off);
  ClearCurrentRequest();
}

void Framewatch::InstallRecordSink(PreviewRecordSink sink) {
  auto shared = sink ? std::make_shared<const PreviewRecordSink>(std::move(sink)) : nullptr;
  std::shared_ptr<const PreviewRecordSink> previous;
  auto& state = State();
  std::unique_lock lock(state.mutex);
  previous = std::exchange(state.sink, std::move(shared));
  // The host may free what the old sink uses as soon as we return, so wait until the writer has left
  // it, unless the sink itself is replacing itself.
  if (std::this_thread::get_id() != state.writer_id) state.changed.wait(lock, [&] { return !state.in_sink; });
  lock.unlock();
}

void Framewatch::SetOutputPath(std::string path) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.output.close();
  state.output_path = std::move(path);
}

std::string Framewatch::WrittenLog() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.written_log;
}

uint64_t Framewatch::EventsQueued() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.queued;
}

uint64_t Framewatch::EventsLost() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.lost;
}

void Framewatch::PauseWriterForTesting(bool pause) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.paused = pause;
  state.changed.notify_all();
}

void Framewatch::SetQueueCapacityForTesting(uint64_t capacity) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.capacity = capacity == 0 ? 1 : capacity;
}

void Framewatch::ResetForTesting() {
  Shutdown();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.capacity = kDefaultQueueCapacity;
  state.paused = false;
  state.sink.reset();
  state.output_path.clear();
  state.last_gui_update_ns = 0;
  state.render_enter_ns = 0;
  state.render_counter = 0;
  state.awaiting_swap.clear();
  state.clock = std::make_shared<SteadyPreviewMonotonicClock>();
}

}  // namespace varnix::diag
