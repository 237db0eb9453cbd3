// Framewatch data model: the enumerations the host reports with and the finished request record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framewatch_export.h"

namespace varnix::diag {

// Any non-zero value records; Initialize selects Full.
enum class FramewatchMode : uint8_t { Off = 0, Light = 1, Full = 2 };

enum class PreviewPassKind : uint8_t {
  UploadRaw = 0,
  UploadRgb = 1,
  Linearize = 2,
  CfaClamp = 3,
  Demosaic = 4,
  HighlightRecover = 5,
  InverseCamMulPack = 6,
  Lens = 7,
  GeometryResample = 8,
  CameraToAp1 = 9,
  MaskEvaluate = 10,
  Reserved11 = 11,  // printed as "Unknown"
  PrimaryColorGrade = 12,
  Drt = 13,
  MaskUnion = 14,
  DiffusionFilter = 15,
  DisplayToAp1 = 16,
};

enum class PreviewSubStageKind : uint8_t {
  Upload = 0,
  Linearize = 1,
  CfaClamp = 2,
  Demosaic = 3,
  HighlightRecover = 4,
  InverseCamMulPack = 5,
  Lens = 6,
  Pointwise = 7,
  Neighborhood = 8,
  LlfExtract = 9,
  LlfPyramid = 10,
  LlfRemap = 11,
  LlfSelect = 12,
  LlfCollapse = 13,
  LlfApply = 14,
  LlfSampleCanonical = 15,
  Mix = 16,
  DngWarp = 17,
};

enum class PreviewFrameRole : uint8_t { InteractivePrimary = 0, QualityBase = 1, DetailPatch = 2 };
enum class PreviewDecodeRes : uint8_t { Full = 0, Half = 1, Quarter = 2, Eighth = 3 };
enum class PreviewCfaKind : uint8_t { Bayer = 0, XTrans = 1, DirectRgb = 2 };
enum class PreviewDemosaicMethod : uint8_t { Legacy = 0, NeuralEngine = 1 };

enum class PreviewTerminalOutcome : uint8_t {
  Presented = 0,
  Coalesced = 1,
  Cancelled = 2,
  Failed = 3,
  Stale = 4,
  Dropped = 5,
};

enum class PreviewGpuTimeStatus : uint8_t { NotMeasured = 0, Measured = 1, Unavailable = 2 };

// Anything but Executed is stored as given, and such a pass or sub-stage accepts no GPU time.
enum class PreviewExecutionState : uint8_t { Executed = 0, Skipped = 1, Cached = 2, Failed = 3 };

// One slot of cpu_stage_ns each. Process encloses the pass work, so finishing subtracts the passes
// from it; values outside the table are counted as Process.
enum class PreviewCpuStage : uint8_t {
  Apply = 0,
  Snapshot = 1,
  Decode = 2,
  Develop = 3,
  Upload = 4,
  Encode = 5,
  Process = 6,
  Readback = 7,
  Wait = 8,
};
inline constexpr size_t kPreviewCpuStageCount = 9;

enum class PreviewQuality : uint8_t { Draft = 0, Interactive = 1, Refined = 2, Final = 3 };
enum class PreviewDevelopLayout : uint8_t { Interleaved = 0, Planar = 1, Tiled = 2 };

FRAMEWATCH_EXPORT const char* PreviewPassKindName(PreviewPassKind kind);
FRAMEWATCH_EXPORT const char* PreviewSubStageKindName(PreviewSubStageKind kind);
FRAMEWATCH_EXPORT const char* PreviewFrameRoleName(PreviewFrameRole role);
FRAMEWATCH_EXPORT const char* PreviewDecodeResName(PreviewDecodeRes res);
FRAMEWATCH_EXPORT const char* PreviewCfaKindName(PreviewCfaKind kind);
FRAMEWATCH_EXPORT const char* PreviewDemosaicMethodName(PreviewDemosaicMethod method);

// end - start, or 0 when either is not positive or end is before start.
FRAMEWATCH_EXPORT int64_t PreviewDurationNs(int64_t end, int64_t start);

struct PreviewSubStageRecord {
  PreviewSubStageKind kind = PreviewSubStageKind::Pointwise;
  PreviewExecutionState state = PreviewExecutionState::Executed;
  int64_t cpu_ns = 0;
  int64_t gpu_ns = 0;
  PreviewGpuTimeStatus gpu_status = PreviewGpuTimeStatus::NotMeasured;
};

struct PreviewPassRecord {
  std::string name;
  std::string label;
  PreviewPassKind kind = PreviewPassKind::UploadRaw;
  uint32_t param = 0;
  PreviewExecutionState state = PreviewExecutionState::Executed;
  int64_t cpu_ns = 0;
  int64_t gpu_ns = 0;
  PreviewGpuTimeStatus gpu_status = PreviewGpuTimeStatus::NotMeasured;
  std::vector<PreviewSubStageRecord> sub_stages;
};

// Layout fixed by the host: the three enumerations first, the layout last.
struct PreviewDevelopDecodeParams {
  PreviewDecodeRes decode_res = PreviewDecodeRes::Full;
  PreviewCfaKind cfa_kind = PreviewCfaKind::Bayer;
  PreviewDemosaicMethod demosaic_method = PreviewDemosaicMethod::Legacy;
  uint8_t orientation = 0;
  uint32_t decoded_width = 0;
  uint32_t decoded_height = 0;
  uint32_t crop_x = 0;
  uint32_t crop_y = 0;
  uint32_t crop_width = 0;
  uint32_t crop_height = 0;
  PreviewDevelopLayout layout = PreviewDevelopLayout::Interleaved;
};

// Twenty 64-bit counters in the host's order; the reports read five of them.
struct PreviewResourceSnapshot {
  uint64_t texture_bytes = 0;
  uint64_t texture_count = 0;
  uint64_t staging_bytes = 0;
  uint64_t buffer_bytes = 0;
  uint64_t allocation_count = 0;
  uint64_t peak_bytes = 0;
  uint64_t pool_bytes = 0;
  uint64_t pool_free_bytes = 0;
  uint64_t upload_bytes = 0;
  uint64_t readback_bytes = 0;
  uint64_t cache_bytes = 0;
  uint64_t cache_entries = 0;
  uint64_t mask_bytes = 0;
  uint64_t scene_work_bytes = 0;
  uint64_t scene_work_peak_bytes = 0;
  uint64_t scene_work_allocation_count = 0;
  uint64_t host_bytes = 0;
  uint64_t host_peak_bytes = 0;
  uint64_t device_total_bytes = 0;
  uint64_t device_free_bytes = 0;
};
static_assert(sizeof(PreviewResourceSnapshot) == 20 * sizeof(uint64_t));

// A finished request. Times are nanoseconds from Framewatch::NowNs; 0 means the point was not passed.
struct PreviewRequestRecord {
  uint64_t id = 0;
  uint64_t input_id = 0;
  PreviewFrameRole role = PreviewFrameRole::InteractivePrimary;
  PreviewQuality quality = PreviewQuality::Draft;
  std::string label;
  bool interactive = false;
  bool lost = false;
  std::array<int64_t, 4> input_times{};
  int64_t submit_ns = 0;
  int64_t schedule_request_ns = 0;
  int64_t extra_sched_ns = 0;  // a duration
  int64_t scheduled_ns = 0;
  int64_t worker_start_ns = 0;
  int64_t sink_submit_ns = 0;
  int64_t producer_ready_ns = 0;
  int64_t present_wake_ns = 0;
  int64_t gui_update_ns = 0;
  int64_t consume_begin_ns = 0;
  int64_t displayed_ns = 0;
  int64_t imported_ns = 0;
  int64_t swapped_ns = 0;
  int64_t frame_end_ns = 0;
  uint64_t render_count = 0;
  uint32_t render_width = 0;
  uint32_t render_height = 0;
  std::array<int64_t, kPreviewCpuStageCount> cpu_stage_ns{};
  std::vector<PreviewPassRecord> passes;
  bool has_develop = false;
  PreviewDevelopDecodeParams develop;
  bool has_resources = false;
  PreviewResourceSnapshot resources;
  PreviewTerminalOutcome outcome = PreviewTerminalOutcome::Presented;
  std::string detail;
  int64_t gpu_request_ns = 0;
  PreviewGpuTimeStatus gpu_request_status = PreviewGpuTimeStatus::NotMeasured;
};

// Where a GPU timing taken now belongs; all zero when there is nothing to attribute it to.
struct PreviewGpuSampleTarget {
  uint64_t request_id = 0;
  uint8_t pass_index = 0;
  uint8_t sub_stage_index = 0;
  bool is_sub_stage = false;
  bool valid = false;
};

}  // namespace varnix::diag
