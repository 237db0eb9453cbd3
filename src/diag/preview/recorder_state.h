// The process-wide recorder: one mutex and one condition variable guard everything below; only the
// mode is read without the lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "diag/preview/framewatch.h"
#include "diag/preview/intern_table.h"
#include "diag/preview/pending_sample.h"

namespace varnix::diag::framewatch_internal {

struct RecorderState {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<IPreviewMonotonicClock> clock = std::make_shared<SteadyPreviewMonotonicClock>();

  std::unordered_map<uint64_t, std::unique_ptr<PendingSample>> pending;
  // Finished samples kept for reuse: a sample is large and submitting should not allocate it anew.
  std::vector<std::unique_ptr<PendingSample>> spare_samples;
  InternTable interned;

  std::deque<PreviewRequestRecord> queue;
  uint64_t capacity = Framewatch::kDefaultQueueCapacity;
  uint64_t queued = 0;
  uint64_t lost = 0;

  int64_t last_gui_update_ns = 0;
  int64_t render_enter_ns = 0;
  uint64_t render_counter = 0;
  std::vector<uint64_t> awaiting_swap;

  std::thread writer;
  std::thread::id writer_id;
  bool paused = false;
  bool busy = false;
  bool stop = false;
  bool started = false;
  bool flush_requested = false;
  std::shared_ptr<const PreviewRecordSink> sink;
  bool in_sink = false;  // the writer is calling a copy of the sink

  std::string output_path;
  std::string written_log;
  std::ofstream output;
  PreviewWindowAccum accum;
};

// Created on first use, never destroyed: reporting threads may outlive static destruction.
RecorderState& State();

// The off switch, read with one relaxed load on every reporting call.
extern std::atomic<FramewatchMode> g_mode;
inline bool Recording() { return g_mode.load(std::memory_order_relaxed) != FramewatchMode::Off; }

// The pending sample of `id`; nullptr for 0 and ids not pending.
PendingSample* FindPending(RecorderState& state, uint64_t id);

// Takes the sample out of the pending table, builds its record and queues it.
void FinishLocked(RecorderState& state, uint64_t id, PreviewTerminalOutcome outcome, std::string_view detail,
                  int64_t now);

// Appends to the queue when it has room (signalling the writer), else counts the record lost.
void QueueLocked(RecorderState& state, PreviewRequestRecord&& record);

// Starts the writer thread unless one exists.
void StartWriterLocked(RecorderState& state);

// The calling thread's current request id.
uint64_t& CurrentRequestSlot();

}  // namespace varnix::diag::framewatch_internal
