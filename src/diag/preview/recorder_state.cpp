/*
 * Holds the process-wide recorder and its setup calls: mode, clock, per-thread current request,
 * and turning a pending sample into a queued record. FinishLocked removes the sample from pending
 * and awaiting_swap, builds its record, keeps the sample for reuse and passes the record to
 * QueueLocked, which appends it or counts it lost. The Locked functions expect state.mutex to be
 * held by the caller.
 */
#include "diag/preview/recorder_state.h"

#include <algorithm>
#include <utility>

#include "platform/environment.h"

namespace varnix::diag {
namespace framewatch_internal {

constinit std::atomic<FramewatchMode> g_mode{FramewatchMode::Off};

RecorderState& State() {
  // Heap-allocated and never deleted; the function-local static makes first-use construction
  // happen once, even when threads race.
  static RecorderState* const state = new RecorderState;
  return *state;
}

uint64_t& CurrentRequestSlot() {
  // Each thread has its own slot; 0 means no request is bound.
  thread_local uint64_t current = 0;
  return current;
}

PendingSample* FindPending(RecorderState& state, uint64_t id) {
  if (id == 0) return nullptr;
  const auto found = state.pending.find(id);
  return found == state.pending.end() ? nullptr : found->second.get();
}

void QueueLocked(RecorderState& state, PreviewRequestRecord&& record) {
  if (state.queue.size() < state.capacity) {
    state.queue.push_back(std::move(record));
    ++state.queued;
    // A writer that finds records queued never waits, so only the first record needs to wake it.
    if (state.queue.size() == 1) state.changed.notify_one();
  } else {
    ++state.lost;
  }
}

void FinishLocked(RecorderState& state, uint64_t id, PreviewTerminalOutcome outcome, std::string_view detail,
                  int64_t now) {
  const auto found = state.pending.find(id);
  if (found == state.pending.end()) return;
  // The sample is moved out before the map entry is erased, so it outlives the erase and can still
  // build its record.
  std::unique_ptr<PendingSample> sample = std::move(found->second);
  state.pending.erase(found);
  std::erase(state.awaiting_swap, id);
  PreviewRequestRecord record = sample->Finish(state.interned, outcome, detail, now);
  // At most kMaxPendingRequests samples are kept for reuse; any extra is freed when `sample` goes
  // out of scope.
  if (state.spare_samples.size() < Framewatch::kMaxPendingRequests) state.spare_samples.push_back(std::move(sample));
  QueueLocked(state, std::move(record));
}

}  // namespace framewatch_internal

using framewatch_internal::State;

void Framewatch::Initialize() {
  auto& state = State();
  {
    std::lock_guard lock(state.mutex);
    framewatch_internal::g_mode.store(FramewatchMode::Full);
    framewatch_internal::StartWriterLocked(state);
  }
  // Read after the lock is released, because SetOutputPath takes the same non-recursive mutex
  // itself.
  const std::optional<std::string> path = platform::GetEnv("VARNIX_PREVIEW_PERF_LOG");
  if (path && !path->empty()) SetOutputPath(*path);
}

void Framewatch::SetMode(FramewatchMode mode) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  framewatch_internal::g_mode.store(mode);
  // Switching to Off leaves the writer running; only Shutdown stops it.
  if (mode != FramewatchMode::Off) framewatch_internal::StartWriterLocked(state);
}

FramewatchMode Framewatch::Mode() { return framewatch_internal::g_mode.load(); }

bool FramewatchEnabled() { return framewatch_internal::Recording(); }

std::atomic<FramewatchMode>& detail::FramewatchModeAtomic() { return framewatch_internal::g_mode; }

void Framewatch::SetClock(std::shared_ptr<IPreviewMonotonicClock> clock) {
  if (!clock) clock = std::make_shared<SteadyPreviewMonotonicClock>();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.clock = std::move(clock);
}

int64_t Framewatch::NowNs() {
  auto& state = State();
  std::shared_ptr<IPreviewMonotonicClock> clock;
  {
    std::lock_guard lock(state.mutex);
    // The shared_ptr is copied under the lock so the clock is called outside it, and a concurrent
    // SetClock cannot free it mid-call.
    clock = state.clock;
  }
  return clock->NowNs();
}

size_t Framewatch::PendingSampleCount() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.pending.size();
}

size_t Framewatch::InternCount() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.interned.Count();
}

void Framewatch::BindCurrentRequest(uint64_t id) { framewatch_internal::CurrentRequestSlot() = id; }
void Framewatch::ClearCurrentRequest() { framewatch_internal::CurrentRequestSlot() = 0; }
uint64_t Framewatch::CurrentRequestId() { return framewatch_internal::CurrentRequestSlot(); }

}  // namespace varnix::diag
