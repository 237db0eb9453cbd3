// One-second window statistics over finished requests and the text of the report lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "diag/preview/framewatch_types.h"
#include "framewatch_export.h"

namespace varnix::diag {

struct FRAMEWATCH_EXPORT PreviewWindowAccum {
  std::vector<int64_t> e2e_ns;
  std::vector<int64_t> input_ns;
  std::vector<int64_t> qml_ns;
  std::vector<int64_t> apply_ns;
  std::vector<int64_t> encode_ns;
  std::vector<int64_t> wait_ns;
  std::vector<int64_t> extra_sched_ns;
  std::vector<int64_t> ready_to_gui_ns;
  std::vector<int64_t> gui_to_import_ns;
  std::vector<int64_t> import_to_swap_ns;
  uint64_t presented = 0;
  uint64_t dropped = 0;
  uint64_t cancelled = 0;
  uint64_t failed = 0;
  uint64_t coalesced = 0;
  uint64_t stale = 0;
  bool has_slowest = false;
  PreviewRequestRecord slowest;
  int64_t slowest_e2e_ns = -1;
  // Platform steady clock, not the recorder's replaceable one.
  std::chrono::steady_clock::time_point window_start{};
  bool started = false;

  // Folds one presented record into the samples; a record without a positive e2e adds nothing.
  void AddPresentedIntervals(const PreviewRequestRecord& record);
  void Reset();
};

// Element floor((n - 1) * q) of the sorted values, no interpolation; 0 when empty.
FRAMEWATCH_EXPORT int64_t PreviewQuantileNs(std::vector<int64_t> values, double q);
// Largest value, never below 0.
FRAMEWATCH_EXPORT int64_t PreviewMaxNs(const std::vector<int64_t>& values);

FRAMEWATCH_EXPORT std::string FormatPreviewMilliseconds(int64_t ns);
FRAMEWATCH_EXPORT std::string FormatPreviewMegabytes(uint64_t bytes);
// Local time, milliseconds, level, the calling thread's id and the category, ending with a blank.
FRAMEWATCH_EXPORT std::string FormatPreviewLogPrefix();
FRAMEWATCH_EXPORT std::string FormatPreviewSlowest(const PreviewRequestRecord& record);
// One complete line, "\n" included.
FRAMEWATCH_EXPORT std::string FormatPreviewWindow(const PreviewWindowAccum& accum, uint64_t lost);

}  // namespace varnix::diag
