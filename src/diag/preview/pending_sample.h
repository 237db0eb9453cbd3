// One request in flight. Passes, sub-stages and open spans live in fixed inline storage so that
// recording them never allocates; the finished record is built once, at the end.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "diag/preview/framewatch.h"
#include "diag/preview/intern_table.h"

namespace varnix::diag::framewatch_internal {

struct PendingPass {
  uint16_t name = 0;   // intern-table index
  uint16_t label = 0;  // intern-table index
  PreviewPassKind kind = PreviewPassKind::UploadRaw;
  uint32_t param = 0;
  PreviewExecutionState state = PreviewExecutionState::Executed;
  int64_t cpu_ns = 0;
  int64_t gpu_ns = 0;
  PreviewGpuTimeStatus gpu_status = PreviewGpuTimeStatus::NotMeasured;
  uint8_t sub_stage_count = 0;
  std::array<PreviewSubStageRecord, Framewatch::kMaxSubStages> sub_stages;
};

// Slot of cpu_stage_ns for a stage; values outside the table count as Process.
inline size_t CpuStageSlot(PreviewCpuStage stage) {
  const auto slot = static_cast<size_t>(stage);
  return slot < kPreviewCpuStageCount ? slot : static_cast<size_t>(PreviewCpuStage::Process);
}

enum class SpanKind : uint8_t { Cpu, Pass, SubStage };

struct OpenSpan {
  SpanKind kind = SpanKind::Cpu;
  PreviewCpuStage cpu_stage = PreviewCpuStage::Apply;
  uint8_t pass_index = 0;
  uint8_t sub_stage_index = 0;
  int64_t start_ns = 0;
};

class PendingSample {
 public:
  // Discards everything held and starts the request afresh.
  void Start(uint64_t id, PreviewFrameRole role, PreviewQuality quality, std::string_view label, bool interactive,
             int64_t now);

  // All fields but the passes, which are kept inline below.
  PreviewRequestRecord& record() { return record_; }

  // Span stack, innermost last. Pushing fails when kMaxOpenSpans are open; the lookups give nullptr
  // when no matching span is open; removing moves the spans above it down.
  bool PushSpan(const OpenSpan& span);
  const OpenSpan* InnermostSpan(SpanKind kind, const PreviewCpuStage* stage = nullptr) const;
  void RemoveSpan(const OpenSpan* span);
  const OpenSpan* InnermostPassOrSubStageSpan() const;

  size_t pass_count() const { return pass_count_; }
  PendingPass* LastPass() { return pass_count_ ? &passes_[pass_count_ - 1] : nullptr; }
  PendingPass* Pass(size_t index) { return index < pass_count_ ? &passes_[index] : nullptr; }
  // Appends a pass in state Executed; nullptr when kMaxPasses exist.
  PendingPass* AppendPass(uint16_t name, uint16_t label, PreviewPassKind kind, uint32_t param);
  size_t open_span_count() const { return span_count_; }

  // Exclusive times, request GPU time and the record itself. The sample is spent afterwards.
  PreviewRequestRecord Finish(const InternTable& interned, PreviewTerminalOutcome outcome, std::string_view detail,
                              int64_t now);

 private:
  void ComputeExclusiveTimes();
  void ResolveRequestGpuTime();

  PreviewRequestRecord record_;
  uint8_t pass_count_ = 0;
  uint8_t span_count_ = 0;
  std::array<PendingPass, Framewatch::kMaxPasses> passes_;
  std::array<OpenSpan, Framewatch::kMaxOpenSpans> spans_;
};

}  // namespace varnix::diag::framewatch_internal
