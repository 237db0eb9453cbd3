// What the recorder measures inside a request: CPU spans, passes and sub-stages, GPU durations, names and
// capacities, develop extents and resources.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "diag/preview/framewatch.h"
#include "diag/preview/framewatch_fixture.h"

namespace varnix::diag::testing {
namespace {

using RecorderTest = FramewatchTest;

// Apply spans nest here, one opened at 1000 and one at 1100. The first EndCpu gives 1150 - 1100 =
// 50 and the second gives 1400 - 1000 = 400, and both are summed even though they overlap. Encode
// runs from 1100 to 1400 = 300 and is not reduced by the Apply spans.
TEST_F(RecorderTest, CpuSpansCloseTheInnermostOfTheirStage) {
  Submit(1, kStart);
  Framewatch::BeginCpu(PreviewCpuStage::Apply);
  At(1100);
  Framewatch::BeginCpu(PreviewCpuStage::Apply);
  Framewatch::BeginCpu(PreviewCpuStage::Encode);
  At(1150);
  Framewatch::EndCpu(PreviewCpuStage::Apply);  // the one begun at 1100
  At(1400);
  Framewatch::EndCpu(PreviewCpuStage::Apply);  // the one begun at 1000
  Framewatch::EndCpu(PreviewCpuStage::Apply);  // none open: nothing
  Framewatch::EndCpu(PreviewCpuStage::Encode);
  // An end with no open span of that stage is ignored.
  Framewatch::EndCpu(PreviewCpuStage::Wait);
  // Out-of-range stage values are credited to the Process slot. The span with 200 runs 1400 to
  // 1470, and the duration with 9 adds 4, giving 70 + 4.
  Framewatch::BeginCpu(static_cast<PreviewCpuStage>(200));
  At(1470);
  Framewatch::EndCpu(static_cast<PreviewCpuStage>(200));
  Framewatch::AddCpuDuration(1, PreviewCpuStage::Wait, 30);
  // Zero and negative durations are dropped, so only the 30 reaches Wait.
  Framewatch::AddCpuDuration(1, PreviewCpuStage::Wait, 0);
  Framewatch::AddCpuDuration(1, PreviewCpuStage::Wait, -5);
  Framewatch::AddCpuDuration(1, static_cast<PreviewCpuStage>(9), 4);
  Framewatch::NoteDisplayed(1);

  const PreviewRequestRecord r = OnlyRecord();
  EXPECT_EQ(r.cpu_stage_ns[Slot(PreviewCpuStage::Apply)], 50 + 400);
  EXPECT_EQ(r.cpu_stage_ns[Slot(PreviewCpuStage::Encode)], 300);
  EXPECT_EQ(r.cpu_stage_ns[Slot(PreviewCpuStage::Wait)], 30);
  EXPECT_EQ(r.cpu_stage_ns[Slot(PreviewCpuStage::Process)], 70 + 4);
}

// Process opens at the submit time 900. Lens runs from 1000 to 2000 and its sub-stages take 200
// and 300, so its own time is 1000 - 500 = 500. Process is likewise reduced by the pass work
// inside it.
TEST_F(RecorderTest, PassTimesBecomeExclusiveOfSubStagesAndProcessOfPasses) {
  Submit(1, 900);
  Framewatch::BeginCpu(PreviewCpuStage::Process);
  At(1000);
  Framewatch::BeginPass("lens", PreviewPassKind::Lens, 7, "calib");
  At(1100);
  Framewatch::BeginSubStage(PreviewSubStageKind::Pointwise);
  At(1300);
  Framewatch::EndSubStage();
  Framewatch::BeginSubStage(PreviewSubStageKind::Mix);
  Framewatch::SetSubStageState(PreviewExecutionState::Cached);
  At(1600);
  Framewatch::EndSubStage();
  At(2000);
  Framewatch::EndPass();
  // A sub-stage that outlives its pass leaves the pass nothing of its own.
  Framewatch::BeginPass("grade", PreviewPassKind::PrimaryColorGrade, 0, "");
  Framewatch::BeginSubStage(PreviewSubStageKind::LlfApply);
  Framewatch::SetPassState(PreviewExecutionState::Skipped);
  At(2100);
  // Grade ends at 2100 while LlfApply is still open. The sub-stage still closes at 2500 with 500
  // ns, and the pass's 100 ns minus 500 is floored at 0.
  Framewatch::EndPass();
  At(2500);
  Framewatch::EndSubStage();
  Framewatch::EndPass();  // none open: nothing
  // This pass is begun but never ended before display. It is still recorded, with cpu_ns 0, and
  // keeps its label even though the label equals the name.
  Framewatch::BeginPass("lens", PreviewPassKind::Lens, 1, "lens");
  At(3000);
  Framewatch::EndCpu(PreviewCpuStage::Process);
  Framewatch::NoteDisplayed(1);

  const PreviewRequestRecord r = OnlyRecord();
  ASSERT_EQ(r.passes.size(), 3u);
  const PreviewPassRecord& lens = r.passes[0];
  EXPECT_EQ(lens.name, "lens");
  EXPECT_EQ(lens.label, "calib");
  EXPECT_EQ(lens.kind, PreviewPassKind::Lens);
  EXPECT_EQ(lens.param, 7u);
  // Passes and sub-stages are Executed unless a state is set.
  EXPECT_EQ(lens.state, PreviewExecutionState::Executed);
  EXPECT_EQ(lens.cpu_ns, 1000 - 200 - 300);
  ASSERT_EQ(lens.sub_stages.size(), 2u);
  EXPECT_EQ(lens.sub_stages[0].kind, PreviewSubStageKind::Pointwise);
  EXPECT_EQ(lens.sub_stages[0].cpu_ns, 200);
  EXPECT_EQ(lens.sub_stages[1].kind, PreviewSubStageKind::Mix);
  EXPECT_EQ(lens.sub_stages[1].state, PreviewExecutionState::Cached);
  EXPECT_EQ(lens.sub_stages[1].cpu_ns, 300);
  const PreviewPassRecord& grade = r.passes[1];
  EXPECT_EQ(grade.name, "grade");
  EXPECT_EQ(grade.label, "");
  EXPECT_EQ(grade.state, PreviewExecutionState::Skipped);
  EXPECT_EQ(grade.cpu_ns, 0);
  ASSERT_EQ(grade.sub_stages.size(), 1u);
  EXPECT_EQ(grade.sub_stages[0].cpu_ns, 500);
  EXPECT_EQ(r.passes[2].name, "lens");
  EXPECT_EQ(r.passes[2].label, "lens");
  EXPECT_EQ(r.passes[2].cpu_ns, 0);
  // Process ran 2100 ns and enclosed 1000 + 500 ns of pass work.
  EXPECT_EQ(r.cpu_stage_ns[Slot(PreviewCpuStage::Process)], 2100 - 1500);
}

// Names and labels share one intern table. "lens", "a" and "b" make 3 entries: the name "a" reuses
// the label "a", and the empty label adds none. Displaying a request keeps the entries, and
// Shutdown empties the table.
TEST_F(RecorderTest, NamesAndLabelsAreInternedOnceUntilShutdown) {
  Submit(1, kStart);
  Framewatch::BeginPass("lens", PreviewPassKind::Lens, 0, "a");
  Framewatch::BeginPass("lens", PreviewPassKind::Lens, 0, "b");
  Framewatch::BeginPass("a", PreviewPassKind::Lens, 0, "");
  EXPECT_EQ(Framewatch::InternCount(), 3u);
  Framewatch::NoteDisplayed(1);
  EXPECT_EQ(Framewatch::InternCount(), 3u);
  Framewatch::Shutdown();
  EXPECT_EQ(Framewatch::InternCount(), 0u);
}

// Passes beyond kMaxPasses and sub-stages beyond kMaxSubStages are dropped. The last kept pass is
// p31, so kMaxPasses is 32, and sub-stages begun after that pass ended still attach to it.
TEST_F(RecorderTest, PassSubStageAndSpanCapacitiesIgnoreTheExcess) {
  Submit(1, kStart);
  for (size_t i = 0; i < Framewatch::kMaxPasses + 1; ++i) {
    Framewatch::BeginPass("p" + std::to_string(i), PreviewPassKind::Drt, static_cast<uint32_t>(i), "");
    Framewatch::EndPass();
  }
  for (size_t i = 0; i < Framewatch::kMaxSubStages + 1; ++i) {
    Framewatch::BeginSubStage(static_cast<PreviewSubStageKind>(i));
    Framewatch::EndSubStage();
  }
  Framewatch::NoteDisplayed(1);

  // In request 2, a sub-stage before any pass is ignored. The Apply span beyond kMaxOpenSpans is
  // ignored, and the pass begun with every span slot taken is not recorded. Each span that fit
  // closes 10 ns later, giving 16 × 10.
  Submit(2, kStart);
  Framewatch::BeginSubStage(PreviewSubStageKind::Mix);  // no pass yet
  for (size_t i = 0; i < Framewatch::kMaxOpenSpans + 1; ++i) Framewatch::BeginCpu(PreviewCpuStage::Apply);
  Framewatch::BeginPass("no room", PreviewPassKind::Drt, 0, "");
  At(kStart + 10);
  for (size_t i = 0; i < Framewatch::kMaxOpenSpans + 1; ++i) Framewatch::EndCpu(PreviewCpuStage::Apply);
  Framewatch::NoteDisplayed(2);

  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(records[0].passes.size(), Framewatch::kMaxPasses);
  EXPECT_EQ(records[0].passes.back().name, "p31");
  EXPECT_EQ(records[0].passes.back().sub_stages.size(), Framewatch::kMaxSubStages);
  EXPECT_TRUE(records[1].passes.empty());
  EXPECT_EQ(records[1].cpu_stage_ns[Slot(PreviewCpuStage::Apply)], 16 * 10);
}

// Outside a request the target is invalid. Pass indices count the recorded passes, so the second
// pass is index 1. An open sub-stage takes precedence, a CPU span leaves the target unchanged, and
// after EndSubStage the sub-stage index is 0 again.
TEST_F(RecorderTest, GpuSampleTargetFollowsTheInnermostPassOrSubStage) {
  EXPECT_FALSE(Framewatch::CurrentGpuSampleTarget().valid);
  Submit(9, kStart);
  Framewatch::BeginPass("first", PreviewPassKind::UploadRaw, 0, "");
  Framewatch::EndPass();
  Framewatch::BeginPass("second", PreviewPassKind::Demosaic, 0, "");
  PreviewGpuSampleTarget t = Framewatch::CurrentGpuSampleTarget();
  EXPECT_TRUE(t.valid);
  EXPECT_EQ(t.request_id, 9u);
  EXPECT_EQ(t.pass_index, 1);
  EXPECT_FALSE(t.is_sub_stage);
  Framewatch::BeginSubStage(PreviewSubStageKind::Upload);
  Framewatch::EndSubStage();
  Framewatch::BeginSubStage(PreviewSubStageKind::Demosaic);
  Framewatch::BeginCpu(PreviewCpuStage::Upload);
  t = Framewatch::CurrentGpuSampleTarget();
  EXPECT_TRUE(t.valid && t.is_sub_stage);
  EXPECT_EQ(t.pass_index, 1);
  EXPECT_EQ(t.sub_stage_index, 1);
  Framewatch::EndSubStage();
  t = Framewatch::CurrentGpuSampleTarget();
  EXPECT_TRUE(t.valid);
  EXPECT_FALSE(t.is_sub_stage);
  EXPECT_EQ(t.sub_stage_index, 0);
  Framewatch::EndPass();
  // With no pass open the target is invalid and its request_id is zero. Request 9 still stays
  // current until ClearCurrentRequest.
  t = Framewatch::CurrentGpuSampleTarget();
  EXPECT_FALSE(t.valid);
  EXPECT_EQ(t.request_id, 0u);
  Framewatch::ClearCurrentRequest();
  EXPECT_EQ(Framewatch::CurrentRequestId(), 0u);
}

// GPU times land only on an existing stage whose state is Executed. Failed, Skipped and absent
// targets keep gpu_ns 0 and NotMeasured. The pass's 900 becomes 800 of its own after its measured
// 100 ns sub-stage, while the request total is the full 900.
TEST_F(RecorderTest, GpuDurationsAreAcceptedOnlyForExecutedExistingStages) {
  using S = PreviewGpuTimeStatus;
  Submit(1, kStart);
  Framewatch::BeginPass("ok", PreviewPassKind::Lens, 0, "");
  Framewatch::BeginSubStage(PreviewSubStageKind::Lens);
  Framewatch::BeginSubStage(PreviewSubStageKind::Mix);
  Framewatch::SetSubStageState(PreviewExecutionState::Failed);
  Framewatch::BeginPass("skipped", PreviewPassKind::Drt, 0, "");
  Framewatch::SetPassState(PreviewExecutionState::Skipped);
  Framewatch::NoteGpuDuration(1, 0, false, 0, 900, S::Measured);
  Framewatch::NoteGpuDuration(1, 0, true, 0, 100, S::Measured);
  Framewatch::NoteGpuDuration(1, 0, true, 1, 200, S::Measured);   // sub-stage did not execute
  Framewatch::NoteGpuDuration(1, 0, true, 2, 300, S::Measured);   // no such sub-stage
  Framewatch::NoteGpuDuration(1, 1, false, 0, 400, S::Measured);  // pass did not execute
  Framewatch::NoteGpuDuration(1, 2, false, 0, 500, S::Measured);  // no such pass
  Framewatch::NoteDisplayed(1);

  const PreviewRequestRecord r = OnlyRecord();
  ASSERT_EQ(r.passes.size(), 2u);
  EXPECT_EQ(r.passes[0].gpu_ns, 900 - 100);
  EXPECT_EQ(r.passes[0].sub_stages[0].gpu_ns, 100);
  EXPECT_EQ(r.passes[0].sub_stages[1].gpu_ns, 0);
  EXPECT_EQ(r.passes[0].sub_stages[1].gpu_status, S::NotMeasured);
  EXPECT_EQ(r.passes[1].gpu_ns, 0);
  EXPECT_EQ(r.passes[1].gpu_status, S::NotMeasured);
  EXPECT_EQ(r.gpu_request_status, S::Measured);
  EXPECT_EQ(r.gpu_request_ns, 900);
}

// A status and a duration, used both as a value to note and as the expected request value.
struct GpuTiming {
  PreviewGpuTimeStatus status;
  int64_t ns;
};

struct GpuPass {
  GpuTiming pass;
  std::vector<GpuTiming> sub_stages;
};

// One parameter set holds per-pass and per-sub-stage GPU timings to note and an optional
// request-level value. It also holds the expected request status, the request ns and the exclusive
// ns of each pass.
struct GpuCase {
  const char* name;
  std::vector<GpuPass> passes;
  bool request_noted;
  GpuTiming request;
  GpuTiming expected_request;
  std::vector<int64_t> expected_pass_gpu_ns;
};

class RequestGpuTimeTest : public FramewatchTest, public ::testing::WithParamInterface<GpuCase> {};

// Each sub-stage's GPU time is noted after that sub-stage ends, and each pass's after EndPass.
// Late GPU results are therefore matched by index, not by what is open.
TEST_P(RequestGpuTimeTest, FollowsTheMeasuredPassesAndSubStages) {
  const GpuCase& c = GetParam();
  Submit(1, kStart);
  for (size_t p = 0; p < c.passes.size(); ++p) {
    Framewatch::BeginPass("p", PreviewPassKind::Lens, 0, "");
    for (size_t s = 0; s < c.passes[p].sub_stages.size(); ++s) {
      Framewatch::BeginSubStage(PreviewSubStageKind::Pointwise);
      Framewatch::EndSubStage();
      const GpuTiming& t = c.passes[p].sub_stages[s];
      Framewatch::NoteGpuDuration(1, static_cast<uint8_t>(p), true, static_cast<uint8_t>(s), t.ns, t.status);
    }
    Framewatch::EndPass();
    const GpuTiming& t = c.passes[p].pass;
    Framewatch::NoteGpuDuration(1, static_cast<uint8_t>(p), false, 0, t.ns, t.status);
  }
  if (c.request_noted) Framewatch::NoteGpuRequestDuration(1, c.request.ns, c.request.status);
  Framewatch::NoteDisplayed(1);

  const PreviewRequestRecord r = OnlyRecord();
  EXPECT_EQ(r.gpu_request_status, c.expected_request.status);
  EXPECT_EQ(r.gpu_request_ns, c.expected_request.ns);
  ASSERT_EQ(r.passes.size(), c.expected_pass_gpu_ns.size());
  for (size_t p = 0; p < r.passes.size(); ++p) EXPECT_EQ(r.passes[p].gpu_ns, c.expected_pass_gpu_ns[p]) << p;
}

constexpr auto kNot = PreviewGpuTimeStatus::NotMeasured;
constexpr auto kYes = PreviewGpuTimeStatus::Measured;
constexpr auto kNo = PreviewGpuTimeStatus::Unavailable;

// The request total adds each Measured or NotMeasured pass's own time plus its Measured
// sub-stages: 500 + 300 + 200 = 1000 in PassCoversItsSubStages and 0 + 500 in SubStagesExceedPass.
// An Unavailable pass adds nothing, not even its sub-stages, yet a Measured sub-stage still makes
// the status Measured. A noted request value replaces the sum, except that a noted 0 takes the sum
// when there is one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestGpuTimeTest,
    ::testing::Values(
        GpuCase{"NothingMeasured", {{{kNot, 0}, {}}}, false, {}, {kNot, 0}, {0}},
        GpuCase{"OnlyUnavailable", {{{kNo, 50}, {}}, {{kNot, 0}, {}}}, false, {}, {kNo, 0}, {50, 0}},
        GpuCase{"PassCoversItsSubStages", {{{kYes, 1000}, {{kYes, 300}, {kYes, 200}}}}, false, {}, {kYes, 1000}, {500}},
        GpuCase{"SubStagesExceedPass", {{{kYes, 100}, {{kYes, 300}, {kYes, 200}}}}, false, {}, {kYes, 500}, {0}},
        GpuCase{"UnmeasuredSubStagesStayInThePass",
                {{{kYes, 1000}, {{kNo, 300}, {kNot, 200}}}},
                false,
                {},
                {kYes, 1000},
                {1000}},
        GpuCase{"NotMeasuredPassCountsSubStages",
                {{{kNot, 0}, {{kYes, 250}}}, {{kYes, 40}, {}}},
                false,
                {},
                {kYes, 290},
                {0, 40}},
        GpuCase{"UnavailablePassCountsNothing", {{{kNo, 0}, {{kYes, 250}}}}, false, {}, {kYes, 0}, {0}},
        GpuCase{"NotedZeroTakesTheSum", {{{kYes, 700}, {}}}, true, {kYes, 0}, {kYes, 700}, {700}},
        GpuCase{"NotedValueWins", {{{kYes, 700}, {}}}, true, {kNo, 900}, {kNo, 900}, {700}},
        GpuCase{"NotedZeroWithoutSumStaysZero", {{{kNo, 700}, {}}}, true, {kNo, 0}, {kNo, 0}, {700}}),
    [](const ::testing::TestParamInfo<GpuCase>& info) { return std::string(info.param.name); });

// Develop and resource notes go to the most recently submitted request. A layout noted before any
// decode is dropped. Request 2 has no decode, so its Planar layout is ignored and request 1 keeps
// Tiled. Records come out in display order, so request 2 is first.
TEST_F(RecorderTest, DevelopExtentAndResourcesAreCarried) {
  Submit(1, kStart);
  Framewatch::NoteDevelopLayout(PreviewDevelopLayout::Planar);  // no develop yet: ignored
  Framewatch::NoteRenderExtent(640, 480);
  PreviewDevelopDecodeParams params;
  params.decode_res = PreviewDecodeRes::Quarter;
  params.cfa_kind = PreviewCfaKind::XTrans;
  params.demosaic_method = PreviewDemosaicMethod::NeuralEngine;
  params.decoded_width = 1504;
  params.decoded_height = 1000;
  Framewatch::NoteDevelopDecode(params);
  Framewatch::NoteDevelopLayout(PreviewDevelopLayout::Tiled);
  PreviewResourceSnapshot snapshot;
  snapshot.texture_bytes = 3145728;
  snapshot.device_free_bytes = 17;
  Framewatch::NoteResourceSnapshot(snapshot);
  Submit(2, kStart);
  Framewatch::NoteDevelopLayout(PreviewDevelopLayout::Planar);
  Framewatch::NoteDisplayed(2);
  Framewatch::NoteDisplayed(1);

  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].has_develop);
  EXPECT_FALSE(records[0].has_resources);
  const PreviewRequestRecord& r = records[1];
  EXPECT_EQ(r.render_width, 640u);
  EXPECT_EQ(r.render_height, 480u);
  EXPECT_TRUE(r.has_develop);
  EXPECT_EQ(r.develop.decode_res, PreviewDecodeRes::Quarter);
  EXPECT_EQ(r.develop.decoded_width, 1504u);
  EXPECT_EQ(r.develop.layout, PreviewDevelopLayout::Tiled);
  EXPECT_TRUE(r.has_resources);
  EXPECT_EQ(r.resources.texture_bytes, 3145728u);
  EXPECT_EQ(r.resources.device_free_bytes, 17u);
}

// Two maximal Wait durations saturate at the int64 maximum. The request sum of two maximal
// sub-stage GPU times saturates the same way, and the pass's own time floors at 0.
TEST_F(RecorderTest, HugeDurationsSaturateInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Submit(1, kStart);
  Framewatch::AddCpuDuration(1, PreviewCpuStage::Wait, kMax);
  Framewatch::AddCpuDuration(1, PreviewCpuStage::Wait, kMax);
  Framewatch::BeginPass("p", PreviewPassKind::Lens, 0, "");
  Framewatch::BeginSubStage(PreviewSubStageKind::Lens);
  Framewatch::BeginSubStage(PreviewSubStageKind::Mix);
  Framewatch::NoteGpuDuration(1, 0, true, 0, kMax, PreviewGpuTimeStatus::Measured);
  Framewatch::NoteGpuDuration(1, 0, true, 1, kMax, PreviewGpuTimeStatus::Measured);
  Framewatch::NoteGpuDuration(1, 0, false, 0, -5, PreviewGpuTimeStatus::Measured);
  Framewatch::NoteDisplayed(1);
  const PreviewRequestRecord r = OnlyRecord();
  EXPECT_EQ(r.cpu_stage_ns[Slot(PreviewCpuStage::Wait)], kMax);
  EXPECT_EQ(r.gpu_request_ns, kMax);
  EXPECT_EQ(r.passes[0].gpu_ns, 0);
}

}  // namespace
}  // namespace varnix::diag::testing
