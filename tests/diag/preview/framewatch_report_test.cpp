/*
 * Checks the text the preview report produces. FormatPreviewSlowest turns one PreviewRequestRecord
 * into a "slowest" piece. PreviewWindowAccum gathers per-request intervals across a window, and
 * FormatPreviewWindow prints its counters, percentiles and slowest request. Records are built with
 * nanosecond fields from millisecond inputs. ParseWindowLine splits window lines so that the
 * elapsed window_ms is checked by range and the body is compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "diag/preview/framewatch_report.h"
#include "diag/preview/window_line.h"
#include "platform/process.h"

namespace varnix::diag {
namespace {

// Nanoseconds per millisecond; every record field is in ns, while the report prints ms with two
// decimals.
constexpr int64_t kMs = 1000000;

// End-to-end time is displayed_ms - submit_ms, so Presented(1, 1, 11) gives 10 ms. Import is set
// to the display time so that intervals starting or ending at import have a defined point.
PreviewRequestRecord Presented(uint64_t id, int64_t submit_ms, int64_t displayed_ms) {
  PreviewRequestRecord r;
  r.id = id;
  r.submit_ns = submit_ms * kMs;
  r.displayed_ns = displayed_ms * kMs;
  r.imported_ns = r.displayed_ns;
  return r;
}

// A request that passed every point, with passes, develop parameters and resources.
PreviewRequestRecord Detailed() {
  // Submit at 1 ms and display at 31 ms give e2e 30.00. input_ms 30.50 is display 31 minus
  // input_times[1] of 0.5, and qml_ms 39.00 is swap 41 minus input_times[3] of 2.
  PreviewRequestRecord r = Presented(42, 1, 31);
  r.label = "drag";
  r.role = PreviewFrameRole::QualityBase;
  r.interactive = true;
  r.input_times = {0, kMs / 2, 0, 2 * kMs};
  r.swapped_ns = 41 * kMs;
  r.extra_sched_ns = 1234567;
  // With present_wake 20, gui_update 22.5, import 31 and swap 41, the line shows ready_to_gui
  // 2.50, gui_to_import 8.50 and import_to_swap 10.00.
  r.present_wake_ns = 20 * kMs;
  r.gui_update_ns = 22 * kMs + kMs / 2;
  r.scheduled_ns = 3 * kMs;
  r.worker_start_ns = 5 * kMs;
  r.sink_submit_ns = 17 * kMs;
  r.producer_ready_ns = 18 * kMs;
  // cpu_stage_ns slot 0 prints as apply_ms (4.00) and slot 5 as encode_ms (0.25).
  r.cpu_stage_ns[0] = 4 * kMs;
  r.cpu_stage_ns[5] = kMs / 4;
  r.has_develop = true;
  r.develop.decode_res = PreviewDecodeRes::Half;
  r.develop.cfa_kind = PreviewCfaKind::XTrans;
  r.develop.demosaic_method = PreviewDemosaicMethod::NeuralEngine;
  r.develop.decoded_width = 3000;
  r.develop.decoded_height = 2000;
  r.render_width = 1280;
  r.render_height = 720;
  PreviewPassRecord& demosaic = r.passes.emplace_back();
  demosaic.name = "demosaic";
  demosaic.kind = PreviewPassKind::Demosaic;
  demosaic.cpu_ns = 3 * kMs;
  demosaic.gpu_ns = 3 * kMs / 2;
  demosaic.gpu_status = PreviewGpuTimeStatus::Measured;
  // A sub-stage prints gpu_ms only when Measured, so Demosaic shows 0.50 and Upload's 99 ns is
  // left out.
  demosaic.sub_stages.push_back(
      {PreviewSubStageKind::Demosaic, PreviewExecutionState::Executed, kMs, kMs / 2, PreviewGpuTimeStatus::Measured});
  demosaic.sub_stages.push_back(
      {PreviewSubStageKind::Upload, PreviewExecutionState::Executed, kMs / 5, 99, PreviewGpuTimeStatus::Unavailable});
  PreviewPassRecord& grade = r.passes.emplace_back();
  grade.name = "grade";
  // Reserved11 and the sub-stage kind 200 print as Unknown and unknown. Grade's 7 ms Unavailable
  // GPU time prints nothing.
  grade.kind = PreviewPassKind::Reserved11;
  grade.gpu_ns = 7 * kMs;
  grade.gpu_status = PreviewGpuTimeStatus::Unavailable;
  grade.sub_stages.push_back({static_cast<PreviewSubStageKind>(200), PreviewExecutionState::Executed, 0, 0,
                              PreviewGpuTimeStatus::NotMeasured});
  r.has_resources = true;
  // Byte counts print in units of 1048576: 3145728 gives 3.00, 5242880 gives 5.00 and 1048576
  // gives 1.00.
  r.resources.texture_bytes = 3145728;
  r.resources.peak_bytes = 5242880;
  r.resources.allocation_count = 12;
  r.resources.scene_work_bytes = 1048576;
  r.resources.scene_work_allocation_count = 4;
  return r;
}

// Expected slowest line for Detailed(). apply, encode and wait always appear, and the passes and
// resources follow as pieces separated by |.
const char kDetailedSlowest[] =
    "slowest id=42 drag QualityBase e2e_ms=30.00 input_ms=30.50 qml_ms=39.00 extra_sched_ms=1.23"
    " ready_to_gui_ms=2.50 gui_to_import_ms=8.50 import_to_swap_ms=10.00 sched_ms=2.00 sink_ms=1.00"
    " apply_ms=4.00 encode_ms=0.25 wait_ms=0.00 develop=HALF XTrans neural_engine 3000x2000 render=1280x720"
    " | demosaic Demosaic=3.00 gpu_ms=1.50 Demosaic=1.00 gpu_ms=0.50 Upload=0.20"
    " | grade Unknown=0.00 unknown=0.00"
    " | texture_mb=3.00 peak_mb=5.00 allocs=12 scene_work_mb=1.00 scene_work_allocs=4";

TEST(FramewatchSlowestTest, DetailedRequestPrintsEveryPiece) {
  EXPECT_EQ(FormatPreviewSlowest(Detailed()), kDetailedSlowest);
}

// Non-interactive record: input_times is ignored, and the empty label leaves two spaces after the
// id. The default role prints as InteractivePrimary, and only swap 12 - import 11 = 1.00 ms is
// added.
TEST(FramewatchSlowestTest, MissingPointsOmitTheirPieces) {
  PreviewRequestRecord r = Presented(7, 1, 11);
  r.render_width = 640;  // no height: no render piece
  r.input_times = {0, 5 * kMs, 0, 5 * kMs};
  r.swapped_ns = 12 * kMs;  // but not interactive: no input or qml piece
  EXPECT_EQ(FormatPreviewSlowest(r),
            "slowest id=7  InteractivePrimary e2e_ms=10.00 import_to_swap_ms=1.00 apply_ms=0.00 encode_ms=0.00"
            " wait_ms=0.00");
}

using testing::ParseWindowLine;
using testing::WindowLine;

WindowLine Parse(const std::string& line) { return ParseWindowLine(line); }

// The second argument becomes lost=. With e2e samples of 10 and 30 ms, both p50 and p95 print the
// lower 10 while max prints 30. The empty input list prints 0.00 for every statistic.
TEST(FramewatchWindowTest, TwoPresentedRequestsAndDefaultsForEmptyLists) {
  PreviewWindowAccum accum;
  accum.window_start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  accum.started = true;
  accum.presented = 2;
  accum.stale = 1;
  accum.AddPresentedIntervals(Presented(1, 1, 11));
  accum.AddPresentedIntervals(Presented(2, 1, 31));
  const WindowLine line = Parse(FormatPreviewWindow(accum, 3));
  EXPECT_GE(line.window_ms, 1500);
  EXPECT_LT(line.window_ms, 60000);
  EXPECT_EQ(line.body,
            " presented=2 dropped=0 cancelled=0 failed=0 coalesced=0 stale=1 lost=3"
            " e2e_ms p50=10.00 p95=10.00 max=30.00 input_ms p50=0.00 p95=0.00 max=0.00"
            " apply_ms p50=0.00 encode_ms p50=0.00 wait_ms p50=0.00"
            " | slowest id=2  InteractivePrimary e2e_ms=30.00 apply_ms=0.00 encode_ms=0.00 wait_ms=0.00");
}

// One Detailed() record fills every optional list, so qml_ms, extra_sched_ms, ready_to_gui_ms,
// gui_to_import_ms and import_to_swap_ms appear. The window ends with the same slowest piece that
// FormatPreviewSlowest gives.
TEST(FramewatchWindowTest, OptionalSummariesAppearWithTheirSamples) {
  PreviewWindowAccum accum;
  accum.window_start = std::chrono::steady_clock::now();
  accum.presented = 1;
  accum.dropped = 4;
  accum.cancelled = 5;
  accum.failed = 6;
  accum.coalesced = 7;
  accum.AddPresentedIntervals(Detailed());
  EXPECT_EQ(Parse(FormatPreviewWindow(accum, 0)).body,
            std::string(" presented=1 dropped=4 cancelled=5 failed=6 coalesced=7 stale=0 lost=0"
                        " e2e_ms p50=30.00 p95=30.00 max=30.00 input_ms p50=30.50 p95=30.50 max=30.50"
                        " qml_ms p50=39.00 p95=39.00 max=39.00 apply_ms p50=4.00 encode_ms p50=0.25 wait_ms p50=0.00"
                        " extra_sched_ms p50=1.23 max=1.23 ready_to_gui_ms p50=2.50 gui_to_import_ms p50=8.50"
                        " import_to_swap_ms p50=10.00 | ") +
                kDetailedSlowest);
}

// With no sample there is no slowest piece and no trailing separator.
TEST(FramewatchWindowTest, EmptyAccumulatorHasNoSlowest) {
  PreviewWindowAccum accum;
  accum.window_start = std::chrono::steady_clock::now();
  EXPECT_EQ(Parse(FormatPreviewWindow(accum, 0)).body,
            " presented=0 dropped=0 cancelled=0 failed=0 coalesced=0 stale=0 lost=0"
            " e2e_ms p50=0.00 p95=0.00 max=0.00 input_ms p50=0.00 p95=0.00 max=0.00"
            " apply_ms p50=0.00 encode_ms p50=0.00 wait_ms p50=0.00");
}

// The prefix holds the thread id in lowercase hex. LogPrefixLength accepts the whole prefix but
// returns 0 for uppercase hex or a two-digit millisecond field.
TEST(FramewatchWindowTest, PrefixCarriesTheCallingThreadId) {
  char tid[32];
  std::snprintf(tid, sizeof tid, "[tid=%llx]", static_cast<unsigned long long>(platform::CurrentThreadId()));
  const std::string prefix = FormatPreviewLogPrefix();
  EXPECT_NE(prefix.find(tid), std::string::npos) << prefix;
  EXPECT_EQ(testing::LogPrefixLength(prefix), prefix.size()) << prefix;
  EXPECT_EQ(testing::LogPrefixLength("2025-03-01T14:05:09.042 [INFO] [tid=1A2C] [varnix.preview.perf] "), 0u);
  EXPECT_EQ(testing::LogPrefixLength("2025-03-01T14:05:09.42 [INFO] [tid=1a2c] [varnix.preview.perf] "), 0u);
}

// A zero e2e (5 to 5), a negative e2e (5 to 4) and a zero submit time (0 to 4) each leave every
// list empty and slowest_e2e_ns at its -1 sentinel.
TEST(FramewatchAccumTest, RecordsWithoutPositiveEndToEndAddNothing) {
  PreviewWindowAccum accum;
  for (const PreviewRequestRecord& r : {Presented(1, 5, 5), Presented(2, 5, 4), Presented(3, 0, 4)}) {
    accum.AddPresentedIntervals(r);
  }
  EXPECT_TRUE(accum.e2e_ns.empty());
  EXPECT_TRUE(accum.apply_ns.empty());
  EXPECT_FALSE(accum.has_slowest);
  EXPECT_EQ(accum.slowest_e2e_ns, -1);
}

// Input at 25 ms is after display at 20, and qml start at 50 is after swap at 40, yet each adds a
// 0 sample. A zero ready_to_gui and a negative extra_sched add none. Slots 0, 5 and 8 of
// cpu_stage_ns feed apply, encode and wait. gui_to_import is 20 - 15 = 5 ms and import_to_swap is
// 40 - 20 = 20 ms.
TEST(FramewatchAccumTest, IntervalsFollowTheirRules) {
  PreviewWindowAccum accum;
  PreviewRequestRecord r = Presented(1, 10, 20);
  r.interactive = true;
  r.input_times = {0, 25 * kMs, 0, 50 * kMs};  // input after display, qml start after swap
  r.swapped_ns = 40 * kMs;
  r.present_wake_ns = 15 * kMs;
  r.gui_update_ns = 15 * kMs;  // zero-length: not added
  r.extra_sched_ns = -3;
  r.cpu_stage_ns = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  accum.AddPresentedIntervals(r);
  EXPECT_EQ(accum.input_ns, std::vector<int64_t>{0});
  EXPECT_EQ(accum.qml_ns, std::vector<int64_t>{0});
  EXPECT_EQ(accum.apply_ns, std::vector<int64_t>{1});
  EXPECT_EQ(accum.encode_ns, std::vector<int64_t>{6});
  EXPECT_EQ(accum.wait_ns, std::vector<int64_t>{9});
  EXPECT_TRUE(accum.extra_sched_ns.empty());
  EXPECT_TRUE(accum.ready_to_gui_ns.empty());
  EXPECT_EQ(accum.gui_to_import_ns, std::vector<int64_t>{5 * kMs});
  EXPECT_EQ(accum.import_to_swap_ns, std::vector<int64_t>{20 * kMs});
}

// Requests 1 and 2 both take 20 ms. Only a strictly longer e2e replaces the slowest, so id 1
// stays. Reset then clears the flags, counters and lists.
TEST(FramewatchAccumTest, EqualSlowestKeepsTheFirstAndResetEmpties) {
  PreviewWindowAccum accum;
  accum.AddPresentedIntervals(Presented(1, 1, 21));
  accum.AddPresentedIntervals(Presented(2, 5, 25));
  accum.AddPresentedIntervals(Presented(3, 1, 11));
  EXPECT_EQ(accum.slowest.id, 1u);
  EXPECT_EQ(accum.slowest_e2e_ns, 20 * kMs);
  accum.started = true;
  accum.presented = 3;
  accum.Reset();
  EXPECT_FALSE(accum.started);
  EXPECT_FALSE(accum.has_slowest);
  EXPECT_EQ(accum.presented, 0u);
  EXPECT_TRUE(accum.e2e_ns.empty());
}

}  // namespace
}  // namespace varnix::diag
