// Process-wide counters of OpenCL API use. Each call site notes its call next to the real one; counting
// is off by default and costs one flag load per note while off.
#pragma once

#include <cstdint>
#include <string>

#include "devicore_export.h"

namespace varnix {

struct OpenClApiCounters {
  uint64_t create_buffer = 0;
  uint64_t create_buffer_final_output = 0;
  uint64_t create_sub_buffer = 0;
  uint64_t create_image = 0;
  uint64_t create_kernel = 0;
  uint64_t create_event = 0;
  uint64_t release_mem_object = 0;
  uint64_t release_image = 0;
  uint64_t release_kernel = 0;
  uint64_t release_event = 0;
  uint64_t h2d_bytes = 0;
  uint64_t d2h_bytes = 0;
  uint64_t program_builds = 0;
  uint64_t final_waits = 0;
  uint64_t queue_finish = 0;
  uint64_t flush = 0;
  uint64_t enqueue_ndrange = 0;
};

DEVICORE_EXPORT void NoteOpenClCreateBuffer();
DEVICORE_EXPORT void NoteOpenClCreateBufferFinalOutput();
DEVICORE_EXPORT void NoteOpenClCreateSubBuffer();
DEVICORE_EXPORT void NoteOpenClCreateImage();
DEVICORE_EXPORT void NoteOpenClCreateKernel();
DEVICORE_EXPORT void NoteOpenClCreateEvent();
DEVICORE_EXPORT void NoteOpenClReleaseMemObject();
DEVICORE_EXPORT void NoteOpenClReleaseImage();
DEVICORE_EXPORT void NoteOpenClReleaseKernel();
DEVICORE_EXPORT void NoteOpenClReleaseEvent();
DEVICORE_EXPORT void NoteOpenClH2DBytes(uint64_t bytes);
DEVICORE_EXPORT void NoteOpenClD2HBytes(uint64_t bytes);
DEVICORE_EXPORT void NoteOpenClProgramBuild();
DEVICORE_EXPORT void NoteOpenClFinalWait();
DEVICORE_EXPORT void NoteOpenClQueueFinish();
DEVICORE_EXPORT void NoteOpenClFlush();
DEVICORE_EXPORT void NoteOpenClEnqueueNdRange();

DEVICORE_EXPORT void EnableOpenClApiCounters(bool enabled);
DEVICORE_EXPORT bool OpenClApiCountersEnabled();

// Sets the process-wide flag for its lifetime and restores the earlier value afterwards.
class DEVICORE_EXPORT OpenClApiCounterScope {
 public:
  explicit OpenClApiCounterScope(bool enabled);
  ~OpenClApiCounterScope();
  OpenClApiCounterScope(const OpenClApiCounterScope&) = delete;
  OpenClApiCounterScope& operator=(const OpenClApiCounterScope&) = delete;

 private:
  bool previous_;
};

// Each counter is read with its own load: not one instant across all fields while others count.
DEVICORE_EXPORT OpenClApiCounters GetOpenClApiCounters();
DEVICORE_EXPORT OpenClApiCounters SnapshotOpenClApiCounters();
DEVICORE_EXPORT void ResetOpenClApiCounters();
// Element-wise after - before, wrapping around when a reset happened in between.
DEVICORE_EXPORT OpenClApiCounters DeltaOpenClApiCounters(const OpenClApiCounters& before,
                                                         const OpenClApiCounters& after);
// "create_buffer=N create_buffer_final_output=N ... enqueue_ndrange=N" on one line.
DEVICORE_EXPORT std::string FormatOpenClApiCounters(const OpenClApiCounters& counters);
// "\"create_buffer\":N,...,\"enqueue_ndrange\":N": members only, no braces, no spaces.
DEVICORE_EXPORT std::string OpenClApiCountersToJsonObjectBody(const OpenClApiCounters& counters);

}  // namespace varnix
