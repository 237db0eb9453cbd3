/*
 * Counts OpenCL calls and transferred bytes in one array of atomics and turns the counts into
 * plain-text or JSON summaries. Each Note function adds to one slot only while the global flag is
 * on. Readers copy the slots into an OpenClApiCounters value through a table of member pointers,
 * and the formatters walk the same table, so their output keeps one fixed order. A counter scope
 * flips the flag for a block and puts the old value back.
 */
#include "opencl/context/opencl_api_counters.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace varnix {
namespace {

// Links a struct member to its two printed keys, so reading, diffing and formatting share one
// loop.
struct CounterField {
  uint64_t OpenClApiCounters::*member;
  const char* text_key;
  const char* json_key;
};

// Storage, rendering and arithmetic order. The text key of release_mem_object is shorter than its JSON key.
constexpr std::array<CounterField, 17> kFields{{
    {&OpenClApiCounters::create_buffer, "create_buffer=", "create_buffer"},
    {&OpenClApiCounters::create_buffer_final_output, "create_buffer_final_output=", "create_buffer_final_output"},
    {&OpenClApiCounters::create_sub_buffer, "create_sub_buffer=", "create_sub_buffer"},
    {&OpenClApiCounters::create_image, "create_image=", "create_image"},
    {&OpenClApiCounters::create_kernel, "create_kernel=", "create_kernel"},
    {&OpenClApiCounters::create_event, "create_event=", "create_event"},
    {&OpenClApiCounters::release_mem_object, "release_mem=", "release_mem_object"},
    {&OpenClApiCounters::release_image, "release_image=", "release_image"},
    {&OpenClApiCounters::release_kernel, "release_kernel=", "release_kernel"},
    {&OpenClApiCounters::release_event, "release_event=", "release_event"},
    {&OpenClApiCounters::h2d_bytes, "h2d_bytes=", "h2d_bytes"},
    {&OpenClApiCounters::d2h_bytes, "d2h_bytes=", "d2h_bytes"},
    {&OpenClApiCounters::program_builds, "program_builds=", "program_builds"},
    {&OpenClApiCounters::final_waits, "final_waits=", "final_waits"},
    {&OpenClApiCounters::queue_finish, "queue_finish=", "queue_finish"},
    {&OpenClApiCounters::flush, "flush=", "flush"},
    {&OpenClApiCounters::enqueue_ndrange, "enqueue_ndrange=", "enqueue_ndrange"},
}};

// Slot numbers for Add; they must list the counters in the same order as kFields, because
// GetOpenClApiCounters copies slot i into the member of kFields[i].
enum Index : size_t {
  kCreateBuffer,
  kCreateBufferFinalOutput,
  kCreateSubBuffer,
  kCreateImage,
  kCreateKernel,
  kCreateEvent,
  kReleaseMemObject,
  kReleaseImage,
  kReleaseKernel,
  kReleaseEvent,
  kH2DBytes,
  kD2HBytes,
  kProgramBuilds,
  kFinalWaits,
  kQueueFinish,
  kFlush,
  kEnqueueNdRange,
};

// Zero-initialised, one slot per entry of kFields.
std::array<std::atomic<uint64_t>, kFields.size()> g_counters{};
std::atomic<bool> g_enabled{false};

// Relaxed order is enough: each slot is an independent tally and no other data is published
// through it. While the flag is off, a note does nothing and its amount is lost, not deferred.
void Add(Index index, uint64_t amount) {
  if (g_enabled.load(std::memory_order_relaxed)) {
    g_counters[index].fetch_add(amount, std::memory_order_relaxed);
  }
}

}  // namespace

void NoteOpenClCreateBuffer() { Add(kCreateBuffer, 1); }
void NoteOpenClCreateBufferFinalOutput() { Add(kCreateBufferFinalOutput, 1); }
void NoteOpenClCreateSubBuffer() { Add(kCreateSubBuffer, 1); }
void NoteOpenClCreateImage() { Add(kCreateImage, 1); }
void NoteOpenClCreateKernel() { Add(kCreateKernel, 1); }
void NoteOpenClCreateEvent() { Add(kCreateEvent, 1); }
void NoteOpenClReleaseMemObject() { Add(kReleaseMemObject, 1); }
void NoteOpenClReleaseImage() { Add(kReleaseImage, 1); }
void NoteOpenClReleaseKernel() { Add(kReleaseKernel, 1); }
void NoteOpenClReleaseEvent() { Add(kReleaseEvent, 1); }
void NoteOpenClH2DBytes(uint64_t bytes) { Add(kH2DBytes, bytes); }
void NoteOpenClD2HBytes(uint64_t bytes) { Add(kD2HBytes, bytes); }
void NoteOpenClProgramBuild() { Add(kProgramBuilds, 1); }
void NoteOpenClFinalWait() { Add(kFinalWaits, 1); }
void NoteOpenClQueueFinish() { Add(kQueueFinish, 1); }
void NoteOpenClFlush() { Add(kFlush, 1); }
void NoteOpenClEnqueueNdRange() { Add(kEnqueueNdRange, 1); }

void EnableOpenClApiCounters(bool enabled) { g_enabled.store(enabled); }
bool OpenClApiCountersEnabled() { return g_enabled.load(); }

// exchange reads the old flag and stores the new one in one step, so the value put back is exactly
// the one this scope replaced.
OpenClApiCounterScope::OpenClApiCounterScope(bool enabled) : previous_(g_enabled.exchange(enabled)) {}
OpenClApiCounterScope::~OpenClApiCounterScope() { g_enabled.store(previous_); }

OpenClApiCounters GetOpenClApiCounters() {
  OpenClApiCounters result;
  for (size_t i = 0; i < kFields.size(); ++i) result.*kFields[i].member = g_counters[i].load();
  return result;
}

OpenClApiCounters SnapshotOpenClApiCounters() { return GetOpenClApiCounters(); }

void ResetOpenClApiCounters() {
  // The flag is untouched, so counting continues afterwards if it was on.
  for (auto& counter : g_counters) counter.store(0);
}

OpenClApiCounters DeltaOpenClApiCounters(const OpenClApiCounters& before, const OpenClApiCounters& after) {
  OpenClApiCounters result;
  // Unsigned subtraction: before 5 and after 2 (a reset in between) gives 2^64 - 3 instead of a
  // negative.
  for (const CounterField& field : kFields) result.*field.member = after.*field.member - before.*field.member;
  return result;
}

std::string FormatOpenClApiCounters(const OpenClApiCounters& counters) {
  std::string text;
  for (const CounterField& field : kFields) {
    // A separator goes before every field but the first, e.g. create_buffer=3
    // create_buffer_final_output=0.
    if (!text.empty()) text += ' ';
    text += field.text_key;
    text += std::to_string(counters.*field.member);
  }
  return text;
}

std::string OpenClApiCountersToJsonObjectBody(const OpenClApiCounters& counters) {
  std::string body;
  for (const CounterField& field : kFields) {
    // Keys come from the json_key column, so release_mem_object is written in full here.
    if (!body.empty()) body += ',';
    body += '"';
    body += field.json_key;
    body += "\":";
    body += std::to_string(counters.*field.member);
  }
  return body;
}

}  // namespace varnix
