// The recorder's request life: modes, the clock, milestones, terminal outcomes and the pending table.
#include <gtest/gtest.h>

#include "diag/preview/framewatch.h"
#include "diag/preview/framewatch_fixture.h"

namespace varnix::diag::testing {
namespace {

using RecorderTest = FramewatchTest;

// Request 1 is submitted in Full mode before switching Off. Afterwards nothing changes: one sample
// stays pending, nothing is interned or queued, and no GPU target is reported, even though Submit
// bound request 1 to this thread.
TEST_F(RecorderTest, OffModeIgnoresEveryReportingCall) {
  Submit(1, kStart);
  Framewatch::SetMode(FramewatchMode::Off);
  EXPECT_FALSE(FramewatchEnabled());
  EXPECT_EQ(detail::FramewatchModeAtomic().load(), FramewatchMode::Off);

  Framewatch::NoteSubmit(2, PreviewFrameRole::QualityBase, PreviewQuality::Final, "x", false);
  Framewatch::NoteScheduled(1);
  Framewatch::BeginPass("lens", PreviewPassKind::Lens, 0, "");
  Framewatch::BeginCpu(PreviewCpuStage::Apply);
  Framewatch::EndCpu(PreviewCpuStage::Apply);
  Framewatch::AddCpuDuration(1, PreviewCpuStage::Wait, 5);
  Framewatch::NoteImported(1);
  Framewatch::NoteFrameSwapped();
  Framewatch::NoteDisplayed(1);
  Framewatch::NoteTerminal(1, PreviewTerminalOutcome::Failed, "x");
  EXPECT_EQ(Framewatch::PendingSampleCount(), 1u);
  EXPECT_EQ(Framewatch::InternCount(), 0u);
  EXPECT_EQ(Framewatch::EventsQueued(), 0u);
  EXPECT_FALSE(Framewatch::CurrentGpuSampleTarget().valid);

  // The sample survives the off period untouched.
  Framewatch::SetMode(FramewatchMode::Light);
  EXPECT_TRUE(FramewatchEnabled());
  Framewatch::NoteDisplayed(1);
  const PreviewRequestRecord r = OnlyRecord();
  EXPECT_EQ(r.scheduled_ns, 0);
  EXPECT_TRUE(r.passes.empty());
  EXPECT_EQ(r.cpu_stage_ns[Slot(PreviewCpuStage::Wait)], 0);
  // No import was recorded, so imported_ns takes the display time.
  EXPECT_EQ(r.imported_ns, r.displayed_ns);
}

// Passing nullptr installs the steady clock. The recorder's reading must fall between two direct
// steady-clock readings.
TEST_F(RecorderTest, EmptyClockInstallsTheSteadyClock) {
  EXPECT_EQ(Framewatch::NowNs(), kStart);
  Framewatch::SetClock(nullptr);
  const int64_t before = SteadyPreviewMonotonicClock().NowNs();
  const int64_t now = Framewatch::NowNs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, SteadyPreviewMonotonicClock().NowNs());
}

TEST_F(RecorderTest, MilestonesFillTheRecordFromTheClock) {
  Submit(1, kStart, "drag");
  // A schedule request time of 400 is earlier than the submission at 1000, so extra_sched_ns
  // becomes 1000 - 400 = 600.
  Framewatch::NoteInputTimes(1, 77, 11, 12, 13, 14);
  Framewatch::NoteScheduleWait(1, 400);
  At(1100);
  Framewatch::NoteScheduled(1);
  At(1200);
  Framewatch::NoteScheduled(1);  // only the first counts
  At(1300);
  Framewatch::NoteWorkerStart(1);
  At(1400);
  Framewatch::NoteSinkSubmit(1);
  At(1500);
  Framewatch::NoteProducerReady(1);
  At(1600);
  Framewatch::NotePresentWake(1);
  Framewatch::NoteRenderEnter();
  Framewatch::NoteRenderEnter();
  At(1700);
  Framewatch::NoteGuiUpdate();
  At(1800);
  Framewatch::NoteConsumeBegin(1);
  Framewatch::NoteRenderEnter();
  At(1900);
  Framewatch::NoteImported(1);
  At(1950);
  // As with the second NoteScheduled at 1200, the first NoteImported (1900) and the first
  // NoteFrameEnd (2000) are kept and the repeats are dropped.
  Framewatch::NoteImported(1);  // only the first counts
  At(2000);
  Framewatch::NoteFrameEnd();
  At(2050);
  Framewatch::NoteFrameEnd();
  At(2100);
  // The swap finishes the imported request as Presented at 2100. displayed_ns takes the import
  // time of 1900.
  Framewatch::NoteFrameSwapped();

  const PreviewRequestRecord r = OnlyRecord();
  EXPECT_EQ(r.id, 1u);
  EXPECT_EQ(r.input_id, 77u);
  EXPECT_EQ(r.label, "drag");
  EXPECT_TRUE(r.interactive);
  EXPECT_EQ(r.quality, PreviewQuality::Interactive);
  EXPECT_EQ(r.input_times, (std::array<int64_t, 4>{11, 12, 13, 14}));
  EXPECT_EQ(r.submit_ns, 1000);
  EXPECT_EQ(r.schedule_request_ns, 400);
  EXPECT_EQ(r.extra_sched_ns, 600);
  EXPECT_EQ(r.scheduled_ns, 1100);
  EXPECT_EQ(r.worker_start_ns, 1300);
  EXPECT_EQ(r.sink_submit_ns, 1400);
  EXPECT_EQ(r.producer_ready_ns, 1500);
  EXPECT_EQ(r.present_wake_ns, 1600);
  EXPECT_EQ(r.gui_update_ns, 1700);
  EXPECT_EQ(r.consume_begin_ns, 1800);
  EXPECT_EQ(r.render_count, 2u);
  EXPECT_EQ(r.imported_ns, 1900);
  EXPECT_EQ(r.displayed_ns, 1900);
  EXPECT_EQ(r.frame_end_ns, 2000);
  EXPECT_EQ(r.swapped_ns, 2100);
  EXPECT_EQ(r.outcome, PreviewTerminalOutcome::Presented);
  EXPECT_EQ(Framewatch::PendingSampleCount(), 0u);
}

// Request 1's worker start and request 2's producer-ready fill scheduled_ns with the submit time
// (1000 and 2000). Request 3's present wake fills producer_ready with its own time of 3300 but
// leaves scheduled at 0.
TEST_F(RecorderTest, LaterMilestonesFillMissingEarlierOnes) {
  Submit(1, kStart);
  // The 1500 is stored as schedule_request_ns, but it is not before the submission at 1000, so
  // extra_sched_ns stays 0.
  Framewatch::NoteScheduleWait(1, 0);     // ignored
  Framewatch::NoteScheduleWait(1, 1500);  // not earlier than the submission: no extra wait
  At(1200);
  Framewatch::NoteWorkerStart(1);
  Submit(2, 2000);
  At(2200);
  Framewatch::NoteProducerReady(2);
  Submit(3, 3000);
  At(3300);
  Framewatch::NotePresentWake(3);
  At(3400);
  Framewatch::NoteProducerReady(3);  // already set by the wake
  // Cancelling all three ids emits the records in submission order.
  for (uint64_t id : {1, 2, 3}) Framewatch::NoteTerminal(id, PreviewTerminalOutcome::Cancelled, "gone");

  const auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].schedule_request_ns, 1500);
  EXPECT_EQ(records[0].extra_sched_ns, 0);
  EXPECT_EQ(records[0].scheduled_ns, 1000);
  EXPECT_EQ(records[0].worker_start_ns, 1200);
  EXPECT_EQ(records[1].scheduled_ns, 2000);
  EXPECT_EQ(records[1].producer_ready_ns, 2200);
  EXPECT_EQ(records[2].scheduled_ns, 0);
  EXPECT_EQ(records[2].producer_ready_ns, 3300);
  EXPECT_EQ(records[2].present_wake_ns, 3300);
}

// With no import or display, both times take the terminal call's clock of 5000.
TEST_F(RecorderTest, TerminalWithoutDisplayUsesTheFinishingTime) {
  Submit(4, kStart);
  At(5000);
  Framewatch::NoteTerminal(4, PreviewTerminalOutcome::Stale, "superseded by 5");
  const PreviewRequestRecord r = OnlyRecord();
  EXPECT_EQ(r.outcome, PreviewTerminalOutcome::Stale);
  EXPECT_EQ(r.detail, "superseded by 5");
  EXPECT_EQ(r.displayed_ns, 5000);
  EXPECT_EQ(r.imported_ns, 5000);
}

// The second NoteDisplayed and the later swap do not touch the finished request: swapped_ns stays
// 0 and only two events are queued. Request 2 is displayed without an import, so both times read
// 2500.
TEST_F(RecorderTest, DisplayedFinishesOnceAndLeavesTheSwapList) {
  Framewatch::NoteRenderEnter();
  Submit(1, kStart);
  At(1500);
  Framewatch::NoteImported(1);
  At(1700);
  Framewatch::NoteDisplayed(1);
  Framewatch::NoteDisplayed(1);
  Framewatch::NoteFrameSwapped();
  Submit(2, 2000);
  At(2500);
  Framewatch::NoteDisplayed(2);

  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].imported_ns, 1500);
  EXPECT_EQ(records[0].displayed_ns, 1700);
  EXPECT_EQ(records[0].swapped_ns, 0);
  EXPECT_EQ(records[0].render_count, 1u);
  EXPECT_EQ(records[1].imported_ns, 2500);
  EXPECT_EQ(records[1].displayed_ns, 2500);
  EXPECT_EQ(Framewatch::EventsQueued(), 2u);
}

// Request 1 was woken, so it gets gui_update 1400 and keeps it at 1600, but gets no frame end.
// Request 2 was imported, so it gets frame end 1400, no gui update, and is finished by the swap at
// 1600. Request 1 is displayed before that swap, so its record comes first.
TEST_F(RecorderTest, GuiUpdateAndFrameEndTouchOnlyTheRequestsWaitingForThem) {
  Submit(1, kStart);
  Submit(2, kStart);
  Framewatch::NotePresentWake(1);
  Framewatch::NoteImported(2);
  At(1400);
  Framewatch::NoteGuiUpdate();
  Framewatch::NoteFrameEnd();
  At(1600);
  Framewatch::NoteGuiUpdate();
  Framewatch::NoteDisplayed(1);
  Framewatch::NoteFrameSwapped();

  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, 1u);
  EXPECT_EQ(records[0].gui_update_ns, 1400);
  EXPECT_EQ(records[0].frame_end_ns, 0);
  EXPECT_EQ(records[1].id, 2u);
  EXPECT_EQ(records[1].gui_update_ns, 0);
  EXPECT_EQ(records[1].frame_end_ns, 1400);
  EXPECT_EQ(records[1].swapped_ns, 1600);
}

// Id 0 never creates a sample, and calls for the unknown ids 98 and 99 do nothing. After binding
// 99, BeginPass interns nothing, no record is emitted and no loss is counted.
TEST_F(RecorderTest, IdZeroAndUnknownIdsAreIgnored) {
  Framewatch::NoteSubmit(0, PreviewFrameRole::InteractivePrimary, PreviewQuality::Draft, "zero", true);
  EXPECT_EQ(Framewatch::PendingSampleCount(), 0u);
  Submit(1, kStart);
  Framewatch::NoteScheduled(0);
  Framewatch::NoteScheduled(99);
  Framewatch::NoteDisplayed(0);
  Framewatch::NoteDisplayed(99);
  Framewatch::NoteTerminal(98, PreviewTerminalOutcome::Failed, "");
  Framewatch::BindCurrentRequest(99);
  Framewatch::BeginPass("ghost", PreviewPassKind::Drt, 0, "");
  EXPECT_EQ(Framewatch::InternCount(), 0u);
  EXPECT_EQ(Framewatch::PendingSampleCount(), 1u);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Framewatch::EventsLost(), 0u);
}

TEST_F(RecorderTest, SixtyFifthPendingRequestIsLostAndResubmissionReplaces) {
  // This fills the table with 64 samples. Id 65 finds no room and is counted as lost.
  for (uint64_t id = 1; id <= Framewatch::kMaxPendingRequests; ++id) Submit(id, kStart);
  At(1200);
  Framewatch::NoteScheduled(5);
  Submit(65, 1300);
  EXPECT_EQ(Framewatch::PendingSampleCount(), 64u);
  EXPECT_EQ(Framewatch::EventsLost(), 1u);
  // Id 65 has no sample, so this creates no record. OnlyRecord below then sees only id 5.
  Framewatch::NoteDisplayed(65);  // never recorded

  // Resubmitting id 5 replaces its sample in place: the count stays 64 and no loss is added. The
  // record carries the new label and role, the submit time of 1300 still on the clock, and
  // scheduled 0 although the old sample was scheduled at 1200.
  Framewatch::NoteSubmit(5, PreviewFrameRole::DetailPatch, PreviewQuality::Final, "again", false);
  EXPECT_EQ(Framewatch::PendingSampleCount(), 64u);
  EXPECT_EQ(Framewatch::EventsLost(), 1u);
  At(1500);
  Framewatch::NoteDisplayed(5);
  const PreviewRequestRecord r = OnlyRecord();
  EXPECT_EQ(r.id, 5u);
  EXPECT_EQ(r.label, "again");
  EXPECT_EQ(r.role, PreviewFrameRole::DetailPatch);
  EXPECT_EQ(r.submit_ns, 1300);
  EXPECT_EQ(r.scheduled_ns, 0);
  EXPECT_FALSE(r.interactive);
}

}  // namespace
}  // namespace varnix::diag::testing
