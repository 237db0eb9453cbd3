// Milestones reported with a request id, and presentation events that concern every request.
#include <algorithm>
#include <mutex>
#include <utility>

#include "diag/preview/recorder_state.h"
#include "diag/preview/saturating.h"

namespace varnix::diag {
namespace {

using framewatch_internal::FindPending;
using framewatch_internal::PendingSample;
using framewatch_internal::Recording;
using framewatch_internal::State;

// Runs `update` on the pending record of `id` under the lock, with "now" taken before the lock.
template <typename Update>
void UpdatePending(uint64_t id, Update&& update) {
  // Returning before the clock read and the lock keeps notes cheap when recording is off, and id 0
  // is never recorded.
  if (!Recording() || id == 0) return;
  // The clock is read before locking so that time spent waiting for other threads' notes does not
  // shift the stamp.
  const int64_t now = Framewatch::NowNs();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  // An id that FindPending does not find is ignored, so such notes change nothing.
  if (PendingSample* sample = FindPending(state, id)) update(sample->record(), now);
}

// Zero means unset, so the first stamp wins; for example, a field holding 500 keeps 500 when now
// is 900.
void SetOnce(int64_t& field, int64_t now) {
  if (field == 0) field = now;
}

}  // namespace

// Creates or restarts the pending record of id, with now as its submit time. Only this call makes
// an id known, and the later notes only update an existing record.
void Framewatch::NoteSubmit(uint64_t id, PreviewFrameRole role, PreviewQuality quality, std::string_view label,
                            bool interactive) {
  if (!Recording() || id == 0) return;
  const int64_t now = NowNs();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  auto found = state.pending.find(id);
  if (found == state.pending.end()) {
    // At the cap a new id is only counted in state.lost; no record is created for it.
    if (state.pending.size() >= kMaxPendingRequests) {
      ++state.lost;
      return;
    }
    std::unique_ptr<PendingSample> sample;
    // Samples kept in spare_samples are reused from the back, so a steady request rate does not
    // allocate one per request.
    if (state.spare_samples.empty()) {
      sample = std::make_unique<PendingSample>();
    } else {
      sample = std::move(state.spare_samples.back());
      state.spare_samples.pop_back();
    }
    // emplace cannot fail here, because the find above showed the id is absent; .first is the new
    // entry.
    found = state.pending.emplace(id, std::move(sample)).first;
  } else {
    // Nothing of the earlier request of this id survives, its wait for a swap included.
    std::erase(state.awaiting_swap, id);
  }
  // Runs for a new id and for a resubmitted one alike.
  found->second->Start(id, role, quality, label, interactive, now);
}

// The four input times are stored unchanged. The report reads index 1 for input_ms and index 3 for
// qml_ms.
void Framewatch::NoteInputTimes(uint64_t id, uint64_t input_id, int64_t t1, int64_t t2, int64_t t3, int64_t t4) {
  UpdatePending(id, [&](PreviewRequestRecord& r, int64_t) {
    r.input_id = input_id;
    r.input_times = {t1, t2, t3, t4};
  });
}

// extra_sched_ns is how long before submit the schedule was requested. For example, submit 1000
// and request 700 give 300, and a request at or after submit gives 0.
void Framewatch::NoteScheduleWait(uint64_t id, int64_t request_ns) {
  if (request_ns <= 0) return;
  UpdatePending(id, [&](PreviewRequestRecord& r, int64_t) {
    r.schedule_request_ns = request_ns;
    r.extra_sched_ns = request_ns < r.submit_ns ? r.submit_ns - request_ns : 0;
  });
}

void Framewatch::NoteScheduled(uint64_t id) {
  UpdatePending(id, [](PreviewRequestRecord& r, int64_t now) { SetOnce(r.scheduled_ns, now); });
}

// Only the first worker start counts. A missing scheduled time falls back to the submit time so
// that sched_ms still has a start.
void Framewatch::NoteWorkerStart(uint64_t id) {
  UpdatePending(id, [](PreviewRequestRecord& r, int64_t now) {
    if (r.worker_start_ns != 0) return;
    SetOnce(r.scheduled_ns, r.submit_ns);
    r.worker_start_ns = now;
  });
}

void Framewatch::NoteSinkSubmit(uint64_t id) {
  UpdatePending(id, [](PreviewRequestRecord& r, int64_t now) { SetOnce(r.sink_submit_ns, now); });
}

// As with the worker start, only the first ready note counts, and scheduled falls back to submit.
void Framewatch::NoteProducerReady(uint64_t id) {
  UpdatePending(id, [](PreviewRequestRecord& r, int64_t now) {
    if (r.producer_ready_ns != 0) return;
    SetOnce(r.scheduled_ns, r.submit_ns);
    r.producer_ready_ns = now;
  });
}

// Without a producer-ready note, the wake time is used for it too, so that interval comes out 0.
void Framewatch::NotePresentWake(uint64_t id) {
  UpdatePending(id, [](PreviewRequestRecord& r, int64_t now) {
    if (r.present_wake_ns != 0) return;
    SetOnce(r.producer_ready_ns, now);
    r.present_wake_ns = now;
  });
}

// Unlike the other milestones, consume begin is overwritten on each call. render_count snapshots
// the counter that NoteRenderEnter increments.
void Framewatch::NoteConsumeBegin(uint64_t id) {
  if (!Recording() || id == 0) return;
  const int64_t now = NowNs();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (PendingSample* sample = FindPending(state, id)) {
    sample->record().consume_begin_ns = now;
    sample->record().render_count = state.render_counter;
  }
}

// Only the first import counts. Setting displayed too gives an imported frame an e2e time before
// any swap, and the id then waits in awaiting_swap for NoteFrameEnd and NoteFrameSwapped.
void Framewatch::NoteImported(uint64_t id) {
  if (!Recording() || id == 0) return;
  const int64_t now = NowNs();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  PendingSample* sample = FindPending(state, id);
  if (sample == nullptr || sample->record().imported_ns != 0) return;
  PreviewRequestRecord& r = sample->record();
  r.imported_ns = now;
  r.displayed_ns = now;
  if (r.render_count == 0) r.render_count = state.render_counter;
  state.awaiting_swap.push_back(id);
}

// Finishes the request as Presented right away, without waiting for a swap; a missing import time
// takes the display time.
void Framewatch::NoteDisplayed(uint64_t id) {
  if (!Recording() || id == 0) return;
  const int64_t now = NowNs();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  PendingSample* sample = FindPending(state, id);
  if (sample == nullptr) return;
  PreviewRequestRecord& r = sample->record();
  r.displayed_ns = now;
  SetOnce(r.imported_ns, now);
  if (r.render_count == 0) r.render_count = state.render_counter;
  framewatch_internal::FinishLocked(state, id, PreviewTerminalOutcome::Presented, {}, now);
}

void Framewatch::NoteTerminal(uint64_t id, PreviewTerminalOutcome outcome, std::string_view detail) {
  if (!Recording() || id == 0) return;
  const int64_t now = NowNs();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  framewatch_internal::FinishLocked(state, id, outcome, detail, now);
}

// Non-positive durations are ignored, and repeated calls add up in the stage's slot without
// overflowing.
void Framewatch::AddCpuDuration(uint64_t id, PreviewCpuStage stage, int64_t ns) {
  if (ns <= 0) return;
  UpdatePending(id, [&](PreviewRequestRecord& r, int64_t) {
    int64_t& slot = r.cpu_stage_ns[framewatch_internal::CpuStageSlot(stage)];
    slot = framewatch_internal::SaturatingAdd(slot, ns);
  });
}

// No time is read here, since the duration arrives ready-made. It is stored only on a known pass,
// and a sub-stage must be below sub_stage_count; both the pass and the sub-stage must be Executed.
// A later call overwrites the earlier value.
void Framewatch::NoteGpuDuration(uint64_t id, uint8_t pass_index, bool is_sub_stage, uint8_t sub_stage_index,
                                 int64_t ns, PreviewGpuTimeStatus status) {
  if (!Recording() || id == 0) return;
  auto& state = State();
  std::lock_guard lock(state.mutex);
  PendingSample* sample = FindPending(state, id);
  if (sample == nullptr) return;
  framewatch_internal::PendingPass* pass = sample->Pass(pass_index);
  if (pass == nullptr || pass->state != PreviewExecutionState::Executed) return;
  if (!is_sub_stage) {
    pass->gpu_ns = ns;
    pass->gpu_status = status;
    return;
  }
  if (sub_stage_index >= pass->sub_stage_count) return;
  PreviewSubStageRecord& sub_stage = pass->sub_stages[sub_stage_index];
  if (sub_stage.state != PreviewExecutionState::Executed) return;
  sub_stage.gpu_ns = ns;
  sub_stage.gpu_status = status;
}

// The request-wide GPU time is overwritten on each call; ns is not checked here.
void Framewatch::NoteGpuRequestDuration(uint64_t id, int64_t ns, PreviewGpuTimeStatus status) {
  UpdatePending(id, [&](PreviewRequestRecord& r, int64_t) {
    r.gpu_request_ns = ns;
    r.gpu_request_status = status;
  });
}

// render_counter counts render entries over the whole recording, not per request.
void Framewatch::NoteRenderEnter() {
  if (!Recording()) return;
  const int64_t now = NowNs();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  ++state.render_counter;
  state.render_enter_ns = now;
}

// Every pending record that has woken and has no GUI time yet gets this one, so each record keeps
// the first GUI update after its present wake.
void Framewatch::NoteGuiUpdate() {
  if (!Recording()) return;
  const int64_t now = NowNs();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.last_gui_update_ns = now;
  for (auto& [id, sample] : state.pending) {
    PreviewRequestRecord& r = sample->record();
    if (r.present_wake_ns != 0 && r.gui_update_ns == 0) r.gui_update_ns = now;
  }
}

// Only imported requests waiting for a swap get a frame-end time, and the first frame end after
// import is kept.
void Framewatch::NoteFrameEnd() {
  if (!Recording()) return;
  const int64_t now = NowNs();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  for (uint64_t id : state.awaiting_swap) {
    if (PendingSample* sample = FindPending(state, id)) SetOnce(sample->record().frame_end_ns, now);
  }
}

void Framewatch::NoteFrameSwapped() {
  if (!Recording()) return;
  const int64_t now = NowNs();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  // Taking the list out leaves awaiting_swap empty, so ids imported after this swap wait for the
  // next one. The loop walks a local copy while FinishLocked receives the state.
  const std::vector<uint64_t> swapped = std::exchange(state.awaiting_swap, {});
  for (uint64_t id : swapped) {
    PendingSample* sample = FindPending(state, id);
    if (sample == nullptr) continue;
    PreviewRequestRecord& r = sample->record();
    r.swapped_ns = now;
    SetOnce(r.imported_ns, now);
    // Falls back to the import time, which itself may have just been set to now.
    SetOnce(r.displayed_ns, r.imported_ns);
    framewatch_internal::FinishLocked(state, id, PreviewTerminalOutcome::Presented, {}, now);
  }
}

}  // namespace varnix::diag
