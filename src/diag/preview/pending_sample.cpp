/*
 * Gathers one request's timings in fixed arrays and turns them into a PreviewRequestRecord only at
 * Finish. Start resets the sample, spans form a stack searched from the innermost outward, and
 * passes are appended in order. Finish first resolves the request's GPU time from the raw pass
 * times, then makes pass and process times exclusive, then moves the record out and turns intern
 * indices back into strings. The order matters, because ResolveRequestGpuTime must read pass GPU
 * times before sub-stages are subtracted from them.
 */
#include "diag/preview/pending_sample.h"

#include <algorithm>
#include <utility>

#include "diag/preview/saturating.h"

namespace varnix::diag::framewatch_internal {
namespace {

bool IsMeasured(PreviewGpuTimeStatus status) { return status == PreviewGpuTimeStatus::Measured; }

int64_t SubStageCpuSum(const PendingPass& pass) {
  int64_t sum = 0;
  for (size_t i = 0; i < pass.sub_stage_count; ++i) sum = SaturatingAdd(sum, pass.sub_stages[i].cpu_ns);
  return sum;
}

// Only Measured sub-stages add GPU time; the CPU sum above takes every sub-stage regardless of its
// GPU status.
int64_t MeasuredSubStageGpuSum(const PendingPass& pass) {
  int64_t sum = 0;
  for (size_t i = 0; i < pass.sub_stage_count; ++i) {
    if (IsMeasured(pass.sub_stages[i].gpu_status)) sum = SaturatingAdd(sum, pass.sub_stages[i].gpu_ns);
  }
  return sum;
}

}  // namespace

void PendingSample::Start(uint64_t id, PreviewFrameRole role, PreviewQuality quality, std::string_view label,
                          bool interactive, int64_t now) {
  // A fresh record clears every field left from earlier use. The inline arrays keep stale slots
  // and only their counts are reset, so AppendPass and PushSpan overwrite each slot as it is
  // taken.
  record_ = PreviewRequestRecord{};
  record_.id = id;
  record_.role = role;
  record_.quality = quality;
  record_.label.assign(label);
  record_.interactive = interactive;
  record_.submit_ns = now;
  pass_count_ = 0;
  span_count_ = 0;
}

bool PendingSample::PushSpan(const OpenSpan& span) {
  if (span_count_ >= spans_.size()) return false;
  spans_[span_count_++] = span;
  return true;
}

const OpenSpan* PendingSample::InnermostSpan(SpanKind kind, const PreviewCpuStage* stage) const {
  // i-- > 0 walks from span_count_ - 1 down to 0 without unsigned wraparound; with no open spans
  // the body never runs.
  for (size_t i = span_count_; i-- > 0;) {
    const OpenSpan& span = spans_[i];
    if (span.kind == kind && (stage == nullptr || span.cpu_stage == *stage)) return &span;
  }
  return nullptr;
}

const OpenSpan* PendingSample::InnermostPassOrSubStageSpan() const {
  for (size_t i = span_count_; i-- > 0;) {
    if (spans_[i].kind != SpanKind::Cpu) return &spans_[i];
  }
  return nullptr;
}

void PendingSample::RemoveSpan(const OpenSpan* span) {
  // The span must point into spans_ below span_count_, as the lookups return it; the spans above
  // it slide down one slot in the same order.
  const size_t index = static_cast<size_t>(span - spans_.data());
  std::move(spans_.begin() + index + 1, spans_.begin() + span_count_, spans_.begin() + index);
  --span_count_;
}

PendingPass* PendingSample::AppendPass(uint16_t name, uint16_t label, PreviewPassKind kind, uint32_t param) {
  if (pass_count_ >= passes_.size()) return nullptr;
  PendingPass& pass = passes_[pass_count_++];
  pass = PendingPass{};
  pass.name = name;
  pass.label = label;
  pass.kind = kind;
  pass.param = param;
  return &pass;
}

// A Measured pass counts its own GPU time, or its measured sub-stages when they add up to more; a
// NotMeasured pass counts its measured sub-stages; an Unavailable one counts nothing. Uses the
// pass times before sub-stages are taken out of them.
void PendingSample::ResolveRequestGpuTime() {
  int64_t measured_sum = 0;
  bool any_measured = false;
  bool any_unavailable = false;
  for (size_t p = 0; p < pass_count_; ++p) {
    const PendingPass& pass = passes_[p];
    any_measured |= IsMeasured(pass.gpu_status);
    any_unavailable |= pass.gpu_status == PreviewGpuTimeStatus::Unavailable;
    for (size_t s = 0; s < pass.sub_stage_count; ++s) {
      any_measured |= IsMeasured(pass.sub_stages[s].gpu_status);
      any_unavailable |= pass.sub_stages[s].gpu_status == PreviewGpuTimeStatus::Unavailable;
    }
    const int64_t sub_stages = MeasuredSubStageGpuSum(pass);
    // Example: a Measured pass of 5 ms whose measured sub-stages take 3 and 4 ms adds 7 ms. A
    // NotMeasured pass with one 2 ms measured sub-stage adds 2 ms, so measured_sum is 9 ms.
    if (IsMeasured(pass.gpu_status)) {
      measured_sum = SaturatingAdd(measured_sum, std::max(pass.gpu_ns, sub_stages));
    } else if (pass.gpu_status == PreviewGpuTimeStatus::NotMeasured) {
      measured_sum = SaturatingAdd(measured_sum, sub_stages);
    }
  }

  // A NotMeasured request status is derived. It becomes Unavailable when nothing was measured but
  // something was unavailable, stays NotMeasured when neither happened, and otherwise becomes
  // Measured; a nonzero gpu_request_ns is kept.
  if (record_.gpu_request_status == PreviewGpuTimeStatus::NotMeasured) {
    if (!any_measured) {
      if (any_unavailable) record_.gpu_request_status = PreviewGpuTimeStatus::Unavailable;
      return;
    }
    record_.gpu_request_status = PreviewGpuTimeStatus::Measured;
    if (record_.gpu_request_ns == 0) record_.gpu_request_ns = measured_sum;
  } else if (record_.gpu_request_ns == 0 && measured_sum > 0) {
    record_.gpu_request_ns = measured_sum;
  }
}

// Pass times become exclusive of their sub-stages, and the process stage exclusive of all passes.
void PendingSample::ComputeExclusiveTimes() {
  int64_t pass_total = 0;
  for (size_t p = 0; p < pass_count_; ++p) {
    PendingPass& pass = passes_[p];
    const int64_t sub_stage_cpu = SubStageCpuSum(pass);
    // Example: a pass of 10 CPU with sub-stages of 3 and 1 becomes 6, and pass_total grows by 6 +
    // 4 = 10. Had the sub-stages summed to 12, the pass would clamp to 0 and pass_total would grow
    // by 12.
    pass.cpu_ns = ClampedSub(pass.cpu_ns, sub_stage_cpu);
    if (IsMeasured(pass.gpu_status)) pass.gpu_ns = ClampedSub(pass.gpu_ns, MeasuredSubStageGpuSum(pass));
    pass_total = SaturatingAdd(pass_total, SaturatingAdd(pass.cpu_ns, sub_stage_cpu));
  }
  int64_t& process = record_.cpu_stage_ns[CpuStageSlot(PreviewCpuStage::Process)];
  // With a process stage of 25 and that one pass, process becomes 15; passes summing past it leave
  // 0.
  process = ClampedSub(process, pass_total);
}

PreviewRequestRecord PendingSample::Finish(const InternTable& interned, PreviewTerminalOutcome outcome,
                                           std::string_view detail, int64_t now) {
  ResolveRequestGpuTime();
  ComputeExclusiveTimes();

  // record_ is left moved-from, so the sample must go through Start again before reuse.
  PreviewRequestRecord record = std::move(record_);
  // Zero counts as unset here: an undisplayed request is stamped with now, and the import time
  // falls back to the display time.
  if (record.displayed_ns == 0) record.displayed_ns = now;
  if (record.imported_ns == 0) record.imported_ns = record.displayed_ns;
  record.passes.reserve(pass_count_);
  for (size_t p = 0; p < pass_count_; ++p) {
    const PendingPass& pass = passes_[p];
    PreviewPassRecord& out = record.passes.emplace_back();
    out.name = interned.Lookup(pass.name);
    out.label = interned.Lookup(pass.label);
    out.kind = pass.kind;
    out.param = pass.param;
    out.state = pass.state;
    out.cpu_ns = pass.cpu_ns;
    out.gpu_ns = pass.gpu_ns;
    out.gpu_status = pass.gpu_status;
    out.sub_stages.assign(pass.sub_stages.begin(), pass.sub_stages.begin() + pass.sub_stage_count);
  }
  record.outcome = outcome;
  record.detail.assign(detail);
  return record;
}

}  // namespace varnix::diag::framewatch_internal
