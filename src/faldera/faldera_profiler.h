// Where the GPU time of one demosaic frame goes: named stage ranges and trunk layers timed with CUDA
// events on the work's own stream, the whole frame on the GPU, host wall time and host waits, and GPU
// telemetry before and after. The host makes a profiler the thread's active one with a scope; the
// library's passes open and close ranges only when one is active.
//
//   FalderaProfiler profiler;
//   FalderaProfilerScope scope(&profiler);
//   profiler.BeginFrame(stream); ... queue the frame ... profiler.EndFrame(stream);
//   profiler.Finalize();                      // waits for the frame's events
//   report << "{" << profiler.ToJsonObjectBody() << "}";
//
// A profiler belongs to one thread and has no lock. Misuse throws std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "faldera_export.h"
#include "include/gpu/cuda_portability.h"

namespace varnix {

enum class FalderaProfileRange : uint8_t {
  PhaseCropLinear = 0,
  ReflectPadPack = 1,
  PackConv = 2,
  Trunk = 3,
  ResidualUnpackCropConcat = 4,
  PostOutput = 5,
  NchwHwcUnpack = 6,
  OwnedRoiCopy = 7,
  StreamWait = 8,
};

// "phase_crop_linear" ... "stream_wait"; "unknown" for any other value.
FALDERA_EXPORT const char* FalderaProfileRangeName(FalderaProfileRange range);

struct FalderaGpuTelemetry {
  int32_t temperature_c = -1;
  double power_w = -1.0;
  int32_t sm_clock_mhz = -1;
  int32_t mem_clock_mhz = -1;
  std::string pstate;
  bool available = false;
};

// One line of nvidia-smi's temperature, power, clocks and performance state; the defaults when the tool
// is missing or prints nothing useful. Starts a process: keep it outside timed work.
FALDERA_EXPORT FalderaGpuTelemetry QueryFalderaGpuTelemetry();

class FALDERA_EXPORT FalderaProfiler {
 public:
  static constexpr int kRanges = 9;

  FalderaProfiler() = default;
  ~FalderaProfiler();
  FalderaProfiler(const FalderaProfiler&) = delete;
  FalderaProfiler& operator=(const FalderaProfiler&) = delete;

  // Forgets the frame and every measurement; the frame events and telemetry snapshots survive.
  void Reset();
  void BeginFrame(CUstream_st* stream);
  void EndFrame(CUstream_st* stream);
  void BeginRange(FalderaProfileRange range, CUstream_st* stream);
  void EndRange(FalderaProfileRange range, CUstream_st* stream);
  // Trunk layers are timed apart from the trunk range and add to it at Finalize.
  void BeginTrunkLayer(int layer, CUstream_st* stream);
  void EndTrunkLayer(int layer, CUstream_st* stream);
  void BeginHostStreamWait();
  void EndHostStreamWait();
  void NoteTile();
  void SetKernelLaunchCounts(int per_tile, int per_frame);
  void SetWorkspaceBytes(uint64_t activation, uint64_t owned);
  void CaptureTelemetryBefore();
  void CaptureTelemetryAfter();
  // Checks that everything is closed, waits for the intervals' stop events and sums the times; once
  // until the next BeginFrame or Reset.
  void Finalize();
  // The members of a JSON object, without the braces.
  std::string ToJsonObjectBody() const;

  double range_sum_ms(FalderaProfileRange range) const;
  // Ranges 0 to 7: stream_wait is host time, not GPU time.
  double sum_of_cuda_ranges_ms() const;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kNone = ~uint64_t{0};

  struct Interval {
    cudaEvent_t start = nullptr;
    cudaEvent_t stop = nullptr;
    FalderaProfileRange range = static_cast<FalderaProfileRange>(kRanges);
    int32_t trunk_layer = -1;
    bool closed = false;
  };

  uint64_t StartInterval(FalderaProfileRange range, int32_t trunk_layer, CUstream_st* stream);
  void StopInterval(uint64_t index, CUstream_st* stream);
  static void EnsureEvent(cudaEvent_t& event);
  void DestroyIntervals();

  std::vector<Interval> intervals_;
  uint64_t open_range_[kRanges] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  int64_t open_trunk_interval_ = -1;
  int64_t open_trunk_layer_ = -1;
  cudaEvent_t frame_start_event_ = nullptr;
  cudaEvent_t frame_stop_event_ = nullptr;
  bool frame_open_ = false;
  bool frame_ended_ = false;
  Clock::time_point frame_start_host_{};
  bool wall_pending_ = false;
  double wall_ms_ = 0.0;
  double batch_cuda_ms_ = 0.0;
  Clock::time_point host_wait_start_{};
  bool host_wait_open_ = false;
  double host_wait_ms_ = 0.0;
  double range_ms_[kRanges] = {};
  std::vector<double> trunk_layer_ms_;
  int32_t tile_count_ = 0;
  int32_t kernel_launches_per_tile_ = 0;
  int32_t kernel_launches_per_frame_ = 0;
  uint64_t activation_workspace_bytes_ = 0;
  uint64_t owned_device_bytes_ = 0;
  FalderaGpuTelemetry telemetry_before_;
  FalderaGpuTelemetry telemetry_after_;
  bool finalized_ = false;
};

// The calling thread's active profiler; null by default.
FALDERA_EXPORT FalderaProfiler* ActiveFalderaProfiler();

// Installs a profiler (null allowed) as the thread's active one and restores the previous one at the end.
class FALDERA_EXPORT FalderaProfilerScope {
 public:
  explicit FalderaProfilerScope(FalderaProfiler* profiler);
  ~FalderaProfilerScope();
  FalderaProfilerScope(const FalderaProfilerScope&) = delete;
  FalderaProfilerScope& operator=(const FalderaProfilerScope&) = delete;

 private:
  FalderaProfiler* saved_;
};

// Times queued work as `range` (or as a trunk layer) on `stream` in the thread's active profiler, from
// construction to End() or the end of the scope, whichever comes first; with no active profiler it does
// nothing. An error while closing at the end of the scope is dropped: the range stays open, which
// Finalize reports.
class FALDERA_EXPORT FalderaProfiledRange {
 public:
  FalderaProfiledRange(FalderaProfileRange range, CUstream_st* stream);
  static FalderaProfiledRange TrunkLayer(int layer, CUstream_st* stream);
  ~FalderaProfiledRange();
  FalderaProfiledRange(const FalderaProfiledRange&) = delete;
  FalderaProfiledRange& operator=(const FalderaProfiledRange&) = delete;

  void End();

 private:
  FalderaProfiledRange(FalderaProfileRange range, int trunk_layer, CUstream_st* stream);

  FalderaProfiler* profiler_;
  FalderaProfileRange range_;
  int trunk_layer_;  // -1: a plain range
  CUstream_st* stream_;
};

}  // namespace varnix
