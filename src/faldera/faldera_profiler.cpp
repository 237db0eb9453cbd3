/*
 * Times the forward pass on the GPU with CUDA events, grouped into named ranges and per trunk
 * layer, and adds host wall time and host stream-wait time. A FalderaProfilerScope makes a
 * profiler the current thread's active one and restores the previous one when it ends.
 * FalderaProfiledRange objects created inside a scope start and stop intervals on that profiler,
 * and do nothing when none is active. Begin and End calls only record events on the caller's
 * stream; Finalize waits for the stop events, sums elapsed times and fixes the frame and wall
 * totals that ToJsonObjectBody reports. Reset destroys the interval events and clears the counters
 * for a new run.
 */
#include "faldera/faldera_profiler.h"

#include <stdexcept>
#include <string>

#include "include/gpu/gpu_device_memory.h"

namespace varnix {
namespace {

// The pointer is thread_local, so a scope on one thread never captures ranges queued by passes on
// other threads. Null means profiling is off.
thread_local FalderaProfiler* g_active_profiler = nullptr;

// Names are looked up by the range's numeric value, so the entries must follow the enumerator
// order.
constexpr const char* kRangeNames[FalderaProfiler::kRanges] = {
    "phase_crop_linear", "reflect_pad_pack", "pack_conv",      "trunk",      "residual_unpack_crop_concat",
    "post_output",       "nchw_hwc_unpack",  "owned_roi_copy", "stream_wait"};

[[noreturn]] void Misuse(const std::string& what) { throw std::runtime_error("FalderaProfiler: " + what); }

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const char* FalderaProfileRangeName(FalderaProfileRange range) {
  // Values past the table return "unknown" instead of reading out of bounds.
  const auto index = static_cast<unsigned>(range);
  return index < FalderaProfiler::kRanges ? kRangeNames[index] : "unknown";
}

FalderaProfiler* ActiveFalderaProfiler() { return g_active_profiler; }

// Scopes nest: each one saves the previous pointer and restores it on destruction, so they must
// end in reverse order on the thread that made them.
FalderaProfilerScope::FalderaProfilerScope(FalderaProfiler* profiler) : saved_(g_active_profiler) {
  g_active_profiler = profiler;
}

FalderaProfilerScope::~FalderaProfilerScope() { g_active_profiler = saved_; }

FalderaProfiledRange::FalderaProfiledRange(FalderaProfileRange range, int trunk_layer, CUstream_st* stream)
    : profiler_(g_active_profiler), range_(range), trunk_layer_(trunk_layer), stream_(stream) {
  if (profiler_ == nullptr) return;
  if (trunk_layer_ < 0) {
    profiler_->BeginRange(range_, stream_);
  } else {
    profiler_->BeginTrunkLayer(trunk_layer_, stream_);
  }
}

FalderaProfiledRange::FalderaProfiledRange(FalderaProfileRange range, CUstream_st* stream)
    : FalderaProfiledRange(range, -1, stream) {}

FalderaProfiledRange FalderaProfiledRange::TrunkLayer(int layer, CUstream_st* stream) {
  return FalderaProfiledRange(FalderaProfileRange::Trunk, layer, stream);
}

FalderaProfiledRange::~FalderaProfiledRange() {
  // The destructor ends a range that was never ended, so an exception thrown mid-pass still closes
  // it. Its own exceptions are swallowed because the destructor may run during unwinding.
  try {
    End();
  } catch (const std::exception&) {
  }
}

void FalderaProfiledRange::End() {
  FalderaProfiler* const profiler = profiler_;
  if (profiler == nullptr) return;
  // profiler_ is cleared before the call, so a second End or the later destructor does nothing,
  // even when EndRange throws.
  profiler_ = nullptr;
  if (trunk_layer_ < 0) {
    profiler->EndRange(range_, stream_);
  } else {
    profiler->EndTrunkLayer(trunk_layer_, stream_);
  }
}

FalderaProfiler::~FalderaProfiler() {
  DestroyIntervals();
  if (frame_start_event_ != nullptr) static_cast<void>(cudaEventDestroy(frame_start_event_));
  if (frame_stop_event_ != nullptr) static_cast<void>(cudaEventDestroy(frame_stop_event_));
}

void FalderaProfiler::DestroyIntervals() {
  for (Interval& interval : intervals_) {
    static_cast<void>(cudaEventDestroy(interval.start));
    static_cast<void>(cudaEventDestroy(interval.stop));
  }
  intervals_.clear();
}

void FalderaProfiler::EnsureEvent(cudaEvent_t& event) {
  // The frame events are created on the first BeginFrame and reused across frames. Reset leaves
  // them alone.
  if (event == nullptr) cuda::CheckCuda(cudaEventCreate(&event), "FalderaProfiler event create");
}

// Telemetry captures and the frame events are kept; everything else returns to its initial state.
void FalderaProfiler::Reset() {
  DestroyIntervals();
  for (uint64_t& open : open_range_) open = kNone;
  open_trunk_interval_ = -1;
  open_trunk_layer_ = -1;
  frame_open_ = frame_ended_ = false;
  wall_pending_ = false;
  wall_ms_ = batch_cuda_ms_ = 0.0;
  host_wait_open_ = false;
  host_wait_ms_ = 0.0;
  for (double& ms : range_ms_) ms = 0.0;
  trunk_layer_ms_.clear();
  tile_count_ = kernel_launches_per_tile_ = kernel_launches_per_frame_ = 0;
  activation_workspace_bytes_ = owned_device_bytes_ = 0;
  finalized_ = false;
}

void FalderaProfiler::BeginFrame(CUstream_st* stream) {
  // A new frame may begin once the previous one has ended. Intervals are not cleared here, so
  // Finalize sums every interval since the last Reset, while the frame time covers only the latest
  // frame.
  if (frame_open_ && !frame_ended_) Misuse("nested BeginFrame");
  EnsureEvent(frame_start_event_);
  EnsureEvent(frame_stop_event_);
  cuda::CheckCuda(cudaEventRecord(frame_start_event_, stream), "FalderaProfiler frame start");
  frame_open_ = true;
  frame_ended_ = false;
  frame_start_host_ = Clock::now();
  wall_pending_ = true;
  finalized_ = false;
}

void FalderaProfiler::EndFrame(CUstream_st* stream) {
  if (!frame_open_ || frame_ended_) Misuse("EndFrame without open frame");
  cuda::CheckCuda(cudaEventRecord(frame_stop_event_, stream), "FalderaProfiler frame stop");
  frame_ended_ = true;
}

void FalderaProfiler::BeginRange(FalderaProfileRange range, CUstream_st* stream) {
  const auto index = static_cast<unsigned>(range);
  if (index >= kRanges) Misuse("invalid range");
  // Only one interval per range can be open at a time. Its index is stored so that EndRange closes
  // that same interval.
  if (open_range_[index] != kNone) Misuse(std::string("nested range ") + FalderaProfileRangeName(range));
  open_range_[index] = StartInterval(range, -1, stream);
}

void FalderaProfiler::EndRange(FalderaProfileRange range, CUstream_st* stream) {
  const auto index = static_cast<unsigned>(range);
  if (index >= kRanges || open_range_[index] == kNone) {
    Misuse(std::string("EndRange without Begin for ") + FalderaProfileRangeName(range));
  }
  StopInterval(open_range_[index], stream);
  open_range_[index] = kNone;
}

void FalderaProfiler::BeginTrunkLayer(int layer, CUstream_st* stream) {
  if (layer < 0) Misuse("negative trunk layer");
  // Only one trunk layer can be open at a time, whatever its number, and EndTrunkLayer must name
  // that same layer.
  if (open_trunk_interval_ >= 0) Misuse("nested trunk layer");
  open_trunk_interval_ = static_cast<int64_t>(StartInterval(FalderaProfileRange::Trunk, layer, stream));
  open_trunk_layer_ = layer;
}

void FalderaProfiler::EndTrunkLayer(int layer, CUstream_st* stream) {
  if (open_trunk_interval_ < 0 || open_trunk_layer_ != layer) Misuse("EndTrunkLayer mismatch");
  StopInterval(static_cast<uint64_t>(open_trunk_interval_), stream);
  open_trunk_interval_ = -1;
  open_trunk_layer_ = -1;
}

uint64_t FalderaProfiler::StartInterval(FalderaProfileRange range, int32_t trunk_layer, CUstream_st* stream) {
  Interval interval;
  interval.range = range;
  interval.trunk_layer = trunk_layer;
  // Both events are created up front, so StopInterval only has to record. On any failure the
  // events already created are destroyed before rethrowing, and nothing is added to intervals_.
  try {
    cuda::CheckCuda(cudaEventCreate(&interval.start), "FalderaProfiler event create");
    cuda::CheckCuda(cudaEventCreate(&interval.stop), "FalderaProfiler event create");
    cuda::CheckCuda(cudaEventRecord(interval.start, stream), "FalderaProfiler start record");
  } catch (...) {
    if (interval.start != nullptr) static_cast<void>(cudaEventDestroy(interval.start));
    if (interval.stop != nullptr) static_cast<void>(cudaEventDestroy(interval.stop));
    throw;
  }
  intervals_.push_back(interval);
  return intervals_.size() - 1;
}

void FalderaProfiler::StopInterval(uint64_t index, CUstream_st* stream) {
  if (index >= intervals_.size()) Misuse("stop on invalid interval");
  Interval& interval = intervals_[index];
  // The closed flag stops a second stop record from moving an interval's end.
  if (interval.closed) Misuse("interval already closed");
  cuda::CheckCuda(cudaEventRecord(interval.stop, stream), "FalderaProfiler stop record");
  interval.closed = true;
}

void FalderaProfiler::BeginHostStreamWait() {
  if (host_wait_open_) Misuse("nested BeginHostStreamWait");
  host_wait_start_ = Clock::now();
  host_wait_open_ = true;
}

void FalderaProfiler::EndHostStreamWait() {
  if (!host_wait_open_) Misuse("EndHostStreamWait without Begin");
  host_wait_ms_ += MillisecondsSince(host_wait_start_);
  host_wait_open_ = false;
  // The first host wait after BeginFrame fixes the wall time, from BeginFrame's host clock to the
  // end of this wait. Later waits only add to host_wait_ms_.
  if (wall_pending_) {
    wall_ms_ = MillisecondsSince(frame_start_host_);
    wall_pending_ = false;
  }
}

void FalderaProfiler::NoteTile() { ++tile_count_; }

void FalderaProfiler::SetKernelLaunchCounts(int per_tile, int per_frame) {
  kernel_launches_per_tile_ = per_tile;
  kernel_launches_per_frame_ = per_frame;
}

void FalderaProfiler::SetWorkspaceBytes(uint64_t activation, uint64_t owned) {
  activation_workspace_bytes_ = activation;
  owned_device_bytes_ = owned;
}

void FalderaProfiler::CaptureTelemetryBefore() { telemetry_before_ = QueryFalderaGpuTelemetry(); }
void FalderaProfiler::CaptureTelemetryAfter() { telemetry_after_ = QueryFalderaGpuTelemetry(); }

// Every misuse is found before anything changes, so a throwing Finalize leaves the profiler as it was.
void FalderaProfiler::Finalize() {
  // Once finalized, further calls return at once until BeginFrame or Reset clears finalized_.
  if (finalized_) return;
  for (int i = 0; i < kRanges; ++i) {
    if (open_range_[i] != kNone) {
      Misuse(std::string("unclosed range ") + FalderaProfileRangeName(static_cast<FalderaProfileRange>(i)));
    }
  }
  if (open_trunk_interval_ >= 0) Misuse("unclosed trunk layer");
  if (frame_open_ && !frame_ended_) Misuse("frame not ended before Finalize");
  if (host_wait_open_) Misuse("unclosed host stream wait");
  for (const Interval& interval : intervals_) {
    if (!interval.closed) Misuse("unclosed interval at Finalize");
  }

  // Results build up in locals and reach the members only after every CUDA call has succeeded. A
  // CUDA error therefore also leaves the stored results and finalized_ unchanged.
  double range_ms[kRanges] = {};
  std::vector<double> trunk_layer_ms;
  for (const Interval& interval : intervals_) {
    // This blocks the host until each stop event completes. A layer's time is added both to Trunk
    // and to its own slot, and the vector grows to the highest layer seen: layers 0 and 3 give
    // [t0, 0, 0, t3].
    cuda::CheckCuda(cudaEventSynchronize(interval.stop), "FalderaProfiler interval sync");
    float ms = 0.0f;
    cuda::CheckCuda(cudaEventElapsedTime(&ms, interval.start, interval.stop), "FalderaProfiler interval elapsed");
    range_ms[static_cast<unsigned>(interval.range)] += ms;
    if (interval.trunk_layer >= 0) {
      if (trunk_layer_ms.size() <= static_cast<size_t>(interval.trunk_layer)) {
        trunk_layer_ms.resize(static_cast<size_t>(interval.trunk_layer) + 1, 0.0);
      }
      trunk_layer_ms[static_cast<size_t>(interval.trunk_layer)] += ms;
    }
  }
  // Without an ended frame, the previous batch_cuda_ms_ is kept, which is 0 after Reset.
  double batch_cuda_ms = batch_cuda_ms_;
  if (frame_ended_ && frame_start_event_ != nullptr && frame_stop_event_ != nullptr) {
    cuda::CheckCuda(cudaEventSynchronize(frame_stop_event_), "FalderaProfiler frame sync");
    float ms = 0.0f;
    cuda::CheckCuda(cudaEventElapsedTime(&ms, frame_start_event_, frame_stop_event_), "FalderaProfiler frame elapsed");
    batch_cuda_ms = ms;
  }

  for (int i = 0; i < kRanges; ++i) range_ms_[i] = range_ms[i];
  trunk_layer_ms_ = std::move(trunk_layer_ms);
  batch_cuda_ms_ = batch_cuda_ms;
  // If no host wait fixed the wall time, it runs from BeginFrame to this Finalize.
  if (wall_pending_) {
    wall_ms_ = MillisecondsSince(frame_start_host_);
    wall_pending_ = false;
  }
  // The host wait time is host-clock time. It goes only into StreamWait, which
  // sum_of_cuda_ranges_ms leaves out.
  range_ms_[static_cast<unsigned>(FalderaProfileRange::StreamWait)] += host_wait_ms_;
  finalized_ = true;
}

double FalderaProfiler::range_sum_ms(FalderaProfileRange range) const {
  const auto index = static_cast<unsigned>(range);
  // Values out of range give 0 instead of reading out of bounds.
  return index < kRanges ? range_ms_[index] : 0.0;
}

double FalderaProfiler::sum_of_cuda_ranges_ms() const {
  double sum = 0.0;
  // Only the ranges numbered below StreamWait are summed; per the name table, StreamWait is the
  // last of the nine.
  for (int i = 0; i < static_cast<int>(FalderaProfileRange::StreamWait); ++i) sum += range_ms_[i];
  return sum;
}

}  // namespace varnix
