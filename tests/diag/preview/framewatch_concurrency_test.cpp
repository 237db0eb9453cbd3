/*
 * Stress-tests the recorder from several threads at once. Reporter threads drive many requests
 * through the full milestone sequence while a presenter thread loops the per-frame notifications
 * and the main thread keeps flushing. The final totals must show that each request was either
 * queued to the writer or counted lost, and that the sink and the written log agree with the
 * queue. A second test shuts the recorder down and restarts it repeatedly while reporters run,
 * then expects it to end off with nothing pending. ResetForTesting brackets both tests.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/preview/framewatch.h"
#include "diag/preview/window_line.h"

namespace varnix::diag {
namespace {

// 3 × 1500 gives 4500 requests. Ids are (t+1)*1000000 + i, so no two reporters share an id.
constexpr int kReporters = 3;
constexpr uint64_t kRequestsPerReporter = 1500;

// One request with a pass and a sub-stage, ended one of three ways.
void ReportRequest(uint64_t id) {
  Framewatch::NoteSubmit(id, PreviewFrameRole::InteractivePrimary, PreviewQuality::Interactive, "drag", true);
  Framewatch::NoteScheduled(id);
  Framewatch::BindCurrentRequest(id);
  Framewatch::NoteWorkerStart(id);
  Framewatch::BeginCpu(PreviewCpuStage::Process);
  // The pass name alternates with the parity of the id. After all reporters finish, the test
  // expects InternCount to be 2.
  Framewatch::BeginPass(id % 2 ? "lens" : "grade", PreviewPassKind::Lens, 0, "");
  Framewatch::BeginSubStage(PreviewSubStageKind::Pointwise);
  // The target is read while the pass and sub-stage are still open, so the GPU duration of 5 is
  // attributed to them.
  const PreviewGpuSampleTarget target = Framewatch::CurrentGpuSampleTarget();
  Framewatch::NoteGpuDuration(target.request_id, target.pass_index, target.is_sub_stage, target.sub_stage_index, 5,
                              PreviewGpuTimeStatus::Measured);
  Framewatch::EndSubStage();
  Framewatch::EndPass();
  Framewatch::EndCpu(PreviewCpuStage::Process);
  Framewatch::NotePresentWake(id);
  Framewatch::ClearCurrentRequest();
  // For example, id 1000003 (remainder 0) is displayed, 1000001 (remainder 1) is imported and left
  // for a swap, and 1000002 (remainder 2) is cancelled. The first two end as Presented, which is
  // why the log check at the end sums only presented and cancelled.
  switch (id % 3) {
    case 0: Framewatch::NoteDisplayed(id); break;
    case 1: Framewatch::NoteImported(id); break;  // finished by the presenter's swap
    default: Framewatch::NoteTerminal(id, PreviewTerminalOutcome::Cancelled, "newer request"); break;
  }
}

class ConcurrencyTest : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override { Framewatch::ResetForTesting(); }
  void TearDown() override { Framewatch::ResetForTesting(); }
};

TEST_P(ConcurrencyTest, EveryRequestIsEitherDeliveredOrCountedLost) {
  // Capacities of 32 and 2 are tested. At 2 the queue is easily full, so the test checks queued
  // plus lost against the total rather than queued alone.
  Framewatch::SetQueueCapacityForTesting(GetParam());
  std::mutex sink_mutex;
  // The array is indexed by outcome value. .at() throws if an outcome is 6 or more.
  std::array<uint64_t, 6> delivered{};
  Framewatch::InstallRecordSink([&](const PreviewRequestRecord& record) {
    // Calling back in while reporters run is allowed and must not deadlock.
    (void)Framewatch::NowNs();
    std::lock_guard lock(sink_mutex);
    ++delivered.at(static_cast<size_t>(record.outcome));
  });
  Framewatch::SetMode(FramewatchMode::Full);

  std::atomic<bool> reporting{true};
  // The presenter's swaps finish the imported requests (id % 3 == 1) while reporters are still
  // running.
  std::thread presenter([&] {
    while (reporting) {
      Framewatch::NoteRenderEnter();
      Framewatch::NoteGuiUpdate();
      Framewatch::NoteFrameEnd();
      Framewatch::NoteFrameSwapped();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < kReporters; ++t) {
    reporters.emplace_back([t] {
      for (uint64_t i = 1; i <= kRequestsPerReporter; ++i) ReportRequest(static_cast<uint64_t>(t + 1) * 1000000 + i);
    });
  }
  // Flushing and reading the pending count while reporters run exercises the writer at the same
  // time as the producers.
  for (int i = 0; i < 20; ++i) {
    Framewatch::FlushWriter();
    (void)Framewatch::PendingSampleCount();
    std::this_thread::yield();
  }
  for (auto& reporter : reporters) reporter.join();
  reporting = false;
  presenter.join();
  // This last swap finishes requests imported after the presenter's final loop. The pending count
  // of zero checked below depends on it.
  Framewatch::NoteFrameSwapped();
  Framewatch::FlushWriter();

  const uint64_t total = kReporters * kRequestsPerReporter;
  const uint64_t queued = Framewatch::EventsQueued();
  EXPECT_EQ(queued + Framewatch::EventsLost(), total);
  EXPECT_EQ(Framewatch::PendingSampleCount(), 0u);
  EXPECT_EQ(Framewatch::InternCount(), 2u);
  const std::string log = Framewatch::WrittenLog();
  std::lock_guard lock(sink_mutex);
  uint64_t delivered_total = 0;
  for (uint64_t n : delivered) delivered_total += n;
  // The sink must have seen exactly the records that were queued, no more and no fewer.
  EXPECT_EQ(delivered_total, queued);
  EXPECT_EQ(testing::SumOfKey(log, "presented"), delivered[static_cast<size_t>(PreviewTerminalOutcome::Presented)]);
  EXPECT_EQ(testing::SumOfKey(log, "cancelled"), delivered[static_cast<size_t>(PreviewTerminalOutcome::Cancelled)]);
  EXPECT_EQ(testing::SumOfKey(log, "presented") + testing::SumOfKey(log, "cancelled"), queued);
}

INSTANTIATE_TEST_SUITE_P(QueueCapacity, ConcurrencyTest, ::testing::Values(32, 2));

// i % 1000 makes each reporter reuse ids, so a resubmission can meet an existing sample while
// Shutdown and restart run twenty times.
TEST(ConcurrencyLifecycleTest, ShutdownAndRestartWhileReportersRun) {
  Framewatch::ResetForTesting();
  Framewatch::SetMode(FramewatchMode::Full);
  std::atomic<bool> reporting{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 1; reporting; ++i) {
        ReportRequest(static_cast<uint64_t>(t + 1) * 1000000 + i % 1000);
        Framewatch::FlushWriter();
      }
    });
  }
  for (int cycle = 0; cycle < 20; ++cycle) {
    Framewatch::Shutdown();
    Framewatch::SetMode(FramewatchMode::Full);
    std::this_thread::yield();
  }
  reporting = false;
  for (auto& thread : threads) thread.join();
  Framewatch::Shutdown();
  // After the final Shutdown the mode is Off, no sample is pending and the queued counter reads 0.
  EXPECT_EQ(Framewatch::Mode(), FramewatchMode::Off);
  EXPECT_EQ(Framewatch::PendingSampleCount(), 0u);
  EXPECT_EQ(Framewatch::EventsQueued(), 0u);
  Framewatch::ResetForTesting();
}

}  // namespace
}  // namespace varnix::diag
