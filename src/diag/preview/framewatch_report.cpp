/*
 * Turns finished request records into the one-line window report. AddPresentedIntervals folds each
 * presented record into the sample vectors and counters of a PreviewWindowAccum, and
 * FormatPreviewWindow later prints those counters with p50, p95 and max summaries and the slowest
 * request's breakdown from FormatPreviewSlowest. Quantiles sort a copy of the samples, and all
 * numbers go through std::to_chars, so the output does not depend on locale. A time that is zero
 * or negative counts as not reached and leaves its interval out.
 */
#include "diag/preview/framewatch_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/local_time.h"
#include "platform/process.h"

namespace varnix::diag {
namespace {

// Fixed notation with two decimals whatever the process's locale.
std::string FixedTwoDecimals(double value) {
  // 64 bytes is enough for the largest int64 nanosecond count in milliseconds, about 13 integer
  // digits, plus the two decimals.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  return std::string(buffer, result.ptr);
}

// Ms and D are short local aliases so the formatting lines below stay readable.
std::string Ms(int64_t ns) { return FormatPreviewMilliseconds(ns); }
int64_t D(int64_t end, int64_t start) { return PreviewDurationNs(end, start); }

// The later of two positive times minus the earlier, when positive.
void AppendInterval(std::vector<int64_t>& samples, int64_t later, int64_t earlier) {
  // Equal times add no sample here, whereas PreviewDurationNs would give 0; so a zero-length hop
  // is left out of the medians instead of pulling them down.
  if (later > 0 && earlier > 0 && later > earlier) samples.push_back(later - earlier);
}

// Appends " name p50=… p95=… max=…"; an empty vector prints 0.00 for all three.
void AppendSummary(std::string& out, const char* name, const std::vector<int64_t>& samples) {
  out += ' ';
  out += name;
  out += " p50=" + Ms(PreviewQuantileNs(samples, 0.5));
  out += " p95=" + Ms(PreviewQuantileNs(samples, 0.95));
  out += " max=" + Ms(PreviewMaxNs(samples));
}

void AppendMedian(std::string& out, const char* name, const std::vector<int64_t>& samples) {
  out += ' ';
  out += name;
  out += " p50=" + Ms(PreviewQuantileNs(samples, 0.5));
}

}  // namespace

void PreviewWindowAccum::AddPresentedIntervals(const PreviewRequestRecord& r) {
  // The same positivity test that gives e2e also decides whether any other sample is taken, so a
  // record without a display time contributes nothing.
  if (r.displayed_ns <= 0 || r.submit_ns <= 0 || r.displayed_ns <= r.submit_ns) return;
  const int64_t e2e = r.displayed_ns - r.submit_ns;
  e2e_ns.push_back(e2e);
  if (r.interactive) {
    // input_ms runs from the second input time to display; qml_ms below runs from the fourth to
    // the swap.
    if (r.input_times[1] > 0) input_ns.push_back(D(r.displayed_ns, r.input_times[1]));
    if (r.input_times[3] > 0 && r.swapped_ns > 0) {
      // If the swap is stamped before the fourth input time, the sample is clamped to 0 rather
      // than dropped.
      qml_ns.push_back(r.swapped_ns >= r.input_times[3] ? r.swapped_ns - r.input_times[3] : 0);
    }
  }
  // The CPU stage totals are pushed even when they are zero, so their medians cover every
  // presented request, including those that never ran that stage.
  apply_ns.push_back(r.cpu_stage_ns[static_cast<size_t>(PreviewCpuStage::Apply)]);
  encode_ns.push_back(r.cpu_stage_ns[static_cast<size_t>(PreviewCpuStage::Encode)]);
  wait_ns.push_back(r.cpu_stage_ns[static_cast<size_t>(PreviewCpuStage::Wait)]);
  if (r.extra_sched_ns > 0) extra_sched_ns.push_back(r.extra_sched_ns);
  AppendInterval(ready_to_gui_ns, r.gui_update_ns, r.present_wake_ns);
  AppendInterval(gui_to_import_ns, r.imported_ns, r.gui_update_ns);
  AppendInterval(import_to_swap_ns, r.swapped_ns, r.imported_ns);
  // Strictly greater keeps the first of equal e2e values. slowest_e2e_ns starts at -1, so the
  // first record always becomes the slowest, and the whole record is stored in slowest.
  if (e2e > slowest_e2e_ns) {
    slowest = r;
    slowest_e2e_ns = e2e;
    has_slowest = true;
  }
}

// Assigning a default-built accumulator also clears window_start and started, not just the
// samples.
void PreviewWindowAccum::Reset() { *this = PreviewWindowAccum{}; }

// Takes its values by value because sorting must not reorder the caller's samples. For example, 10
// values at q 0.95 give floor(9 × 0.95) = 8, the ninth smallest.
int64_t PreviewQuantileNs(std::vector<int64_t> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t last = values.size() - 1;
  const double position = std::floor(static_cast<double>(last) * q);
  // NaN and negative q take the smallest value, q above 1 the largest.
  const size_t index = position >= 0 ? std::min(last, static_cast<size_t>(std::min(position, 1e18))) : 0;
  return values[index];
}

int64_t PreviewMaxNs(const std::vector<int64_t>& values) {
  if (values.empty()) return 0;
  // Negative samples can only raise the result to 0, never make it negative.
  return std::max<int64_t>(0, *std::max_element(values.begin(), values.end()));
}

// For example, 1500000 ns prints as "1.50".
std::string FormatPreviewMilliseconds(int64_t ns) { return FixedTwoDecimals(static_cast<double>(ns) / 1000000.0); }

// Divides by 1048576, so the "mb" fields are binary mebibytes.
std::string FormatPreviewMegabytes(uint64_t bytes) { return FixedTwoDecimals(static_cast<double>(bytes) / 1048576.0); }

std::string FormatPreviewLogPrefix() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder is negative for a time before the epoch, which is why the snprintf line adds
  // 1000 in that case.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = platform::LocalTime(seconds);
  char stamp[64];
  // strftime returns 0 when the text does not fit, and then the prefix simply has no date part.
  const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  char tail[96];
  std::snprintf(tail, sizeof tail, ".%03d [INFO] [tid=%llx] [varnix.preview.perf] ",
                static_cast<int>(millis < 0 ? millis + 1000 : millis),
                static_cast<unsigned long long>(platform::CurrentThreadId()));
  return std::string(stamp, length) + tail;
}

// Each optional interval is printed only when both of its end points are positive. The three CPU
// stage totals and the pass list are always printed.
std::string FormatPreviewSlowest(const PreviewRequestRecord& r) {
  std::string out = "slowest id=" + std::to_string(r.id) + " " + r.label + " " + PreviewFrameRoleName(r.role);
  out += " e2e_ms=" + Ms(D(r.displayed_ns, r.submit_ns));
  if (r.interactive && r.input_times[1] > 0) out += " input_ms=" + Ms(D(r.displayed_ns, r.input_times[1]));
  if (r.interactive && r.input_times[3] > 0 && r.swapped_ns > 0) {
    out += " qml_ms=" + Ms(D(r.swapped_ns, r.input_times[3]));
  }
  if (r.extra_sched_ns > 0) out += " extra_sched_ms=" + Ms(r.extra_sched_ns);
  if (r.present_wake_ns > 0 && r.gui_update_ns > 0) {
    out += " ready_to_gui_ms=" + Ms(D(r.gui_update_ns, r.present_wake_ns));
  }
  if (r.gui_update_ns > 0 && r.imported_ns > 0) out += " gui_to_import_ms=" + Ms(D(r.imported_ns, r.gui_update_ns));
  if (r.imported_ns > 0 && r.swapped_ns > 0) out += " import_to_swap_ms=" + Ms(D(r.swapped_ns, r.imported_ns));
  // sched_ms runs from scheduled to worker start; when no scheduled note came, NoteWorkerStart has
  // already set scheduled to the submit time.
  if (r.worker_start_ns > 0 && r.scheduled_ns > 0) out += " sched_ms=" + Ms(D(r.worker_start_ns, r.scheduled_ns));
  if (r.producer_ready_ns > 0 && r.sink_submit_ns > 0) {
    out += " sink_ms=" + Ms(D(r.producer_ready_ns, r.sink_submit_ns));
  }
  out += " apply_ms=" + Ms(r.cpu_stage_ns[static_cast<size_t>(PreviewCpuStage::Apply)]);
  out += " encode_ms=" + Ms(r.cpu_stage_ns[static_cast<size_t>(PreviewCpuStage::Encode)]);
  out += " wait_ms=" + Ms(r.cpu_stage_ns[static_cast<size_t>(PreviewCpuStage::Wait)]);
  if (r.has_develop) {
    out += " develop=";
    out += PreviewDecodeResName(r.develop.decode_res);
    out += " ";
    out += PreviewCfaKindName(r.develop.cfa_kind);
    out += " ";
    out += PreviewDemosaicMethodName(r.develop.demosaic_method);
    out += " " + std::to_string(r.develop.decoded_width) + "x" + std::to_string(r.develop.decoded_height);
  }
  if (r.render_width != 0 && r.render_height != 0) {
    out += " render=" + std::to_string(r.render_width) + "x" + std::to_string(r.render_height);
  }
  // Each pass prints its name, kind and CPU time, followed by its sub-stages. A GPU time appears
  // only when its status is Measured.
  for (const PreviewPassRecord& pass : r.passes) {
    out += " | " + pass.name + " " + PreviewPassKindName(pass.kind) + "=" + Ms(pass.cpu_ns);
    if (pass.gpu_status == PreviewGpuTimeStatus::Measured) out += " gpu_ms=" + Ms(pass.gpu_ns);
    for (const PreviewSubStageRecord& sub_stage : pass.sub_stages) {
      out += " ";
      out += PreviewSubStageKindName(sub_stage.kind);
      out += "=" + Ms(sub_stage.cpu_ns);
      if (sub_stage.gpu_status == PreviewGpuTimeStatus::Measured) out += " gpu_ms=" + Ms(sub_stage.gpu_ns);
    }
  }
  if (r.has_resources) {
    const PreviewResourceSnapshot& res = r.resources;
    out += " | texture_mb=" + FormatPreviewMegabytes(res.texture_bytes);
    out += " peak_mb=" + FormatPreviewMegabytes(res.peak_bytes);
    out += " allocs=" + std::to_string(res.allocation_count);
    out += " scene_work_mb=" + FormatPreviewMegabytes(res.scene_work_bytes);
    out += " scene_work_allocs=" + std::to_string(res.scene_work_allocation_count);
  }
  return out;
}

// The window length is the platform steady clock's time since window_start, independent of the
// recorder's replaceable clock.
std::string FormatPreviewWindow(const PreviewWindowAccum& a, uint64_t lost) {
  const auto window = std::chrono::steady_clock::now() - a.window_start;
  std::string out = FormatPreviewLogPrefix();
  out += "window_ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
  out += " presented=" + std::to_string(a.presented);
  out += " dropped=" + std::to_string(a.dropped);
  out += " cancelled=" + std::to_string(a.cancelled);
  out += " failed=" + std::to_string(a.failed);
  out += " coalesced=" + std::to_string(a.coalesced);
  out += " stale=" + std::to_string(a.stale);
  out += " lost=" + std::to_string(lost);
  AppendSummary(out, "e2e_ms", a.e2e_ns);
  // input_ms is printed even with no samples, showing zeros, while qml and the interval medians
  // below are omitted when empty.
  AppendSummary(out, "input_ms", a.input_ns);
  if (!a.qml_ns.empty()) AppendSummary(out, "qml_ms", a.qml_ns);
  AppendMedian(out, "apply_ms", a.apply_ns);
  AppendMedian(out, "encode_ms", a.encode_ns);
  AppendMedian(out, "wait_ms", a.wait_ns);
  if (!a.extra_sched_ns.empty()) {
    AppendMedian(out, "extra_sched_ms", a.extra_sched_ns);
    out += " max=" + Ms(PreviewMaxNs(a.extra_sched_ns));
  }
  if (!a.ready_to_gui_ns.empty()) AppendMedian(out, "ready_to_gui_ms", a.ready_to_gui_ns);
  if (!a.gui_to_import_ns.empty()) AppendMedian(out, "gui_to_import_ms", a.gui_to_import_ns);
  if (!a.import_to_swap_ns.empty()) AppendMedian(out, "import_to_swap_ms", a.import_to_swap_ns);
  // The slowest request's breakdown follows a " | " separator on the same line, before the single
  // closing newline.
  if (a.has_slowest) out += " | " + FormatPreviewSlowest(a.slowest);
  out += "\n";
  return out;
}

}  // namespace varnix::diag
