// Calls on the calling thread's current request: CPU stage, pass and sub-stage spans and the
// request's develop, extent and resource notes.
#include <mutex>

#include "diag/preview/recorder_state.h"
#include "diag/preview/saturating.h"

namespace varnix::diag {
namespace {

using framewatch_internal::FindPending;
using framewatch_internal::OpenSpan;
using framewatch_internal::PendingPass;
using framewatch_internal::PendingSample;
using framewatch_internal::Recording;
using framewatch_internal::SpanKind;
using framewatch_internal::State;

// A result of 0 means the calling thread has no current request, and every call in this file then
// does nothing.
uint64_t CurrentId() { return framewatch_internal::CurrentRequestSlot(); }

// Runs `update` on the current request's sample under the lock; "now" is taken before the lock.
template <typename Update>
void UpdateCurrent(Update&& update) {
  if (!Recording()) return;
  const uint64_t id = CurrentId();
  if (id == 0) return;
  const int64_t now = Framewatch::NowNs();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (PendingSample* sample = FindPending(state, id)) update(state, *sample, now);
}

// Same without a time, for notes that need none.
template <typename Update>
void UpdateCurrentUntimed(Update&& update) {
  if (!Recording()) return;
  const uint64_t id = CurrentId();
  if (id == 0) return;
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (PendingSample* sample = FindPending(state, id)) update(*sample);
}

// Span time to add; a clock that went backwards adds nothing.
int64_t Elapsed(int64_t now, const OpenSpan& span) { return framewatch_internal::ClampedSub(now, span.start_ns); }

// Adds without overflowing, so repeated spans cannot wrap a total negative.
void AddTo(int64_t& total, int64_t ns) { total = framewatch_internal::SaturatingAdd(total, ns); }

}  // namespace

// Opens a CPU span of this stage. The pass and sub-stage indices are unused for CPU spans, so they
// are 0.
void Framewatch::BeginCpu(PreviewCpuStage stage) {
  UpdateCurrent([&](auto&, PendingSample& sample, int64_t now) {
    sample.PushSpan(OpenSpan{SpanKind::Cpu, stage, 0, 0, now});
  });
}

void Framewatch::EndCpu(PreviewCpuStage stage) {
  UpdateCurrent([&](auto&, PendingSample& sample, int64_t now) {
    // Matching by stage lets differently staged spans nest and end in any order. An End call with
    // no matching open span is ignored.
    const OpenSpan* span = sample.InnermostSpan(SpanKind::Cpu, &stage);
    if (span == nullptr) return;
    AddTo(sample.record().cpu_stage_ns[framewatch_internal::CpuStageSlot(stage)], Elapsed(now, *span));
    sample.RemoveSpan(span);
  });
}

void Framewatch::BeginPass(std::string_view name, PreviewPassKind kind, uint32_t param, std::string_view label) {
  UpdateCurrent([&](framewatch_internal::RecorderState& state, PendingSample& sample, int64_t now) {
    // Past either cap, the pass is neither appended nor timed.
    if (sample.pass_count() >= kMaxPasses || sample.open_span_count() >= kMaxOpenSpans) return;
    // Name and label are stored as indices into the state's interned table, which is why this
    // lambda needs the state.
    const uint16_t name_index = state.interned.Intern(name);
    const uint16_t label_index = state.interned.Intern(label);
    sample.AppendPass(name_index, label_index, kind, param);
    const auto pass_index = static_cast<uint8_t>(sample.pass_count() - 1);
    // The stage in a pass span is only a filler value; pass_index ties the span back to the pass
    // just appended.
    sample.PushSpan(OpenSpan{SpanKind::Pass, PreviewCpuStage::Apply, pass_index, 0, now});
  });
}

void Framewatch::EndPass() {
  UpdateCurrent([&](auto&, PendingSample& sample, int64_t now) {
    // Closes the innermost open pass span and adds its time to the pass that span points at.
    const OpenSpan* span = sample.InnermostSpan(SpanKind::Pass);
    if (span == nullptr) return;
    AddTo(sample.Pass(span->pass_index)->cpu_ns, Elapsed(now, *span));
    sample.RemoveSpan(span);
  });
}

void Framewatch::BeginSubStage(PreviewSubStageKind kind) {
  UpdateCurrent([&](auto&, PendingSample& sample, int64_t now) {
    // Attaches to the most recently appended pass, whether or not that pass's span is still open.
    PendingPass* pass = sample.LastPass();
    if (pass == nullptr || pass->sub_stage_count >= kMaxSubStages || sample.open_span_count() >= kMaxOpenSpans) {
      return;
    }
    PreviewSubStageRecord& sub_stage = pass->sub_stages[pass->sub_stage_count++];
    // Resetting the slot before setting kind starts its state, times and GPU status at their
    // defaults.
    sub_stage = PreviewSubStageRecord{};
    sub_stage.kind = kind;
    const auto pass_index = static_cast<uint8_t>(sample.pass_count() - 1);
    const auto sub_stage_index = static_cast<uint8_t>(pass->sub_stage_count - 1);
    sample.PushSpan(OpenSpan{SpanKind::SubStage, PreviewCpuStage::Apply, pass_index, sub_stage_index, now});
  });
}

void Framewatch::EndSubStage() {
  UpdateCurrent([&](auto&, PendingSample& sample, int64_t now) {
    const OpenSpan* span = sample.InnermostSpan(SpanKind::SubStage);
    if (span == nullptr) return;
    PendingPass* pass = sample.Pass(span->pass_index);
    // The time goes to the last sub-stage of the span's pass.
    AddTo(pass->sub_stages[pass->sub_stage_count - 1].cpu_ns, Elapsed(now, *span));
    sample.RemoveSpan(span);
  });
}

void Framewatch::SetPassState(PreviewExecutionState state) {
  UpdateCurrentUntimed([&](PendingSample& sample) {
    // Like SetSubStageState, this targets the last appended pass, so it must come before the next
    // BeginPass.
    if (PendingPass* pass = sample.LastPass()) pass->state = state;
  });
}

void Framewatch::SetSubStageState(PreviewExecutionState state) {
  UpdateCurrentUntimed([&](PendingSample& sample) {
    PendingPass* pass = sample.LastPass();
    if (pass != nullptr && pass->sub_stage_count > 0) pass->sub_stages[pass->sub_stage_count - 1].state = state;
  });
}

void Framewatch::NoteRenderExtent(uint32_t width, uint32_t height) {
  UpdateCurrentUntimed([&](PendingSample& sample) {
    sample.record().render_width = width;
    sample.record().render_height = height;
  });
}

// Copies all parameters and marks the record as having develop data, which NoteDevelopLayout
// requires.
void Framewatch::NoteDevelopDecode(const PreviewDevelopDecodeParams& params) {
  UpdateCurrentUntimed([&](PendingSample& sample) {
    sample.record().has_develop = true;
    sample.record().develop = params;
  });
}

void Framewatch::NoteDevelopLayout(PreviewDevelopLayout layout) {
  UpdateCurrentUntimed([&](PendingSample& sample) {
    // A layout note that arrives before any decode note is dropped.
    if (sample.record().has_develop) sample.record().develop.layout = layout;
  });
}

void Framewatch::NoteResourceSnapshot(const PreviewResourceSnapshot& snapshot) {
  UpdateCurrentUntimed([&](PendingSample& sample) {
    sample.record().has_resources = true;
    // Each snapshot replaces the previous one whole; the reports read only a few of its counters.
    sample.record().resources = snapshot;
  });
}

// The fields match the arguments of NoteGpuDuration, so a GPU timing taken now can be reported
// later against the innermost open pass or sub-stage. Without one, or without a current request,
// the default target with valid false comes back.
PreviewGpuSampleTarget Framewatch::CurrentGpuSampleTarget() {
  PreviewGpuSampleTarget target;
  UpdateCurrentUntimed([&](PendingSample& sample) {
    const OpenSpan* span = sample.InnermostPassOrSubStageSpan();
    if (span == nullptr) return;
    target.request_id = CurrentId();
    target.pass_index = span->pass_index;
    target.is_sub_stage = span->kind == SpanKind::SubStage;
    target.sub_stage_index = target.is_sub_stage ? span->sub_stage_index : 0;
    target.valid = true;
  });
  return target;
}

}  // namespace varnix::diag
