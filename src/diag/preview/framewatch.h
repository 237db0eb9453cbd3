// Framewatch: per-request timings of the interactive preview, reported from any thread and written
// as one-second window lines by a background writer.
//
//   Framewatch::Initialize();                       // at start-up; VARNIX_PREVIEW_PERF_LOG names the file
//   Framewatch::NoteSubmit(id, role, quality, "drag", true);
//   Framewatch::BindCurrentRequest(id);             // on the worker
//   Framewatch::BeginPass("lens", PreviewPassKind::Lens, 0, "");
//   ...
//   Framewatch::EndPass();
//   Framewatch::NoteDisplayed(id);                  // finishes the request
//   Framewatch::Shutdown();                         // at exit: drains and writes the last window
//
// While the mode is Off every reporting call returns after one atomic load. Bad ids, unknown ids
// and anything beyond the fixed capacities are ignored or counted as lost, never reported.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "diag/preview/framewatch_clock.h"
#include "diag/preview/framewatch_report.h"
#include "diag/preview/framewatch_types.h"
#include "framewatch_export.h"

namespace varnix::diag {

using PreviewRecordSink = std::function<void(const PreviewRequestRecord&)>;

class FRAMEWATCH_EXPORT Framewatch {
 public:
  // Capacities of the recorder; beyond them calls are ignored (or counted lost, for submissions).
  static constexpr size_t kMaxPendingRequests = 64;
  static constexpr size_t kMaxPasses = 32;
  static constexpr size_t kMaxSubStages = 12;
  static constexpr size_t kMaxOpenSpans = 16;
  static constexpr uint64_t kDefaultQueueCapacity = 32;

  // Mode and set-up.
  static void Initialize();
  static void SetMode(FramewatchMode mode);
  static FramewatchMode Mode();
  static void SetClock(std::shared_ptr<IPreviewMonotonicClock> clock);
  static int64_t NowNs();
  static size_t PendingSampleCount();
  static size_t InternCount();

  // Thread binding: the request the calling thread works on (0 = none).
  static void BindCurrentRequest(uint64_t id);
  static void ClearCurrentRequest();
  static uint64_t CurrentRequestId();

  // Request milestones.
  static void NoteSubmit(uint64_t id, PreviewFrameRole role, PreviewQuality quality, std::string_view label,
                         bool interactive);
  static void NoteInputTimes(uint64_t id, uint64_t input_id, int64_t t1, int64_t t2, int64_t t3, int64_t t4);
  static void NoteScheduleWait(uint64_t id, int64_t request_ns);
  static void NoteScheduled(uint64_t id);
  static void NoteWorkerStart(uint64_t id);
  static void NoteSinkSubmit(uint64_t id);
  static void NoteProducerReady(uint64_t id);
  static void NotePresentWake(uint64_t id);
  static void NoteConsumeBegin(uint64_t id);
  static void NoteImported(uint64_t id);
  static void NoteDisplayed(uint64_t id);
  static void NoteTerminal(uint64_t id, PreviewTerminalOutcome outcome, std::string_view detail);
  static void AddCpuDuration(uint64_t id, PreviewCpuStage stage, int64_t ns);
  static void NoteGpuDuration(uint64_t id, uint8_t pass_index, bool is_sub_stage, uint8_t sub_stage_index, int64_t ns,
                              PreviewGpuTimeStatus status);
  static void NoteGpuRequestDuration(uint64_t id, int64_t ns, PreviewGpuTimeStatus status);

  // Presentation events without a request id.
  static void NoteRenderEnter();
  static void NoteGuiUpdate();
  static void NoteFrameEnd();
  static void NoteFrameSwapped();

  // Calls on the calling thread's current request.
  static void BeginCpu(PreviewCpuStage stage);
  static void EndCpu(PreviewCpuStage stage);
  static void BeginPass(std::string_view name, PreviewPassKind kind, uint32_t param, std::string_view label);
  static void EndPass();
  static void BeginSubStage(PreviewSubStageKind kind);
  static void EndSubStage();
  static void SetPassState(PreviewExecutionState state);
  static void SetSubStageState(PreviewExecutionState state);
  static void NoteRenderExtent(uint32_t width, uint32_t height);
  static void NoteDevelopDecode(const PreviewDevelopDecodeParams& params);
  static void NoteDevelopLayout(PreviewDevelopLayout layout);
  static void NoteResourceSnapshot(const PreviewResourceSnapshot& snapshot);
  static PreviewGpuSampleTarget CurrentGpuSampleTarget();

  // Queue, writer and output.
  // Drains the queue and closes the current window, even if it is younger than a second.
  static void FlushWriter();
  // Stops the writer (which drains and writes a last line) and empties the recorder. Throws
  // std::system_error (resource deadlock) when called on the writer thread, e.g. from the sink.
  static void Shutdown();
  // Runs on the writer thread, without the recorder's lock, for every finished record. Returns once
  // the writer no longer runs the previous sink (at once when called from the sink itself), so
  // whatever the previous sink used may then be freed. An empty sink removes it.
  static void InstallRecordSink(PreviewRecordSink sink);
  // The report file, as UTF-8 text; empty writes none.
  static void SetOutputPath(std::string path);
  static std::string WrittenLog();
  static uint64_t EventsQueued();
  static uint64_t EventsLost();

  // Test hooks.
  static void PauseWriterForTesting(bool pause);
  static void SetQueueCapacityForTesting(uint64_t capacity);
  static void ResetForTesting();
};

FRAMEWATCH_EXPORT bool FramewatchEnabled();

namespace detail {
FRAMEWATCH_EXPORT std::atomic<FramewatchMode>& FramewatchModeAtomic();
}  // namespace detail

}  // namespace varnix::diag
