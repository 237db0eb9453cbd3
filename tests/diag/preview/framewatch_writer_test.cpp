/*
 * Exercises the Framewatch writer. Presented and terminal records are queued and then delivered on
 * a separate writer thread to an installed sink. They are grouped into windows and written as one
 * line each to an in-memory log and, when a path is set, to a report file. The tests drive a
 * bounded queue with a pause switch, FlushWriter closing the current window, Shutdown and restart,
 * and output path changes. They also cover sinks that block, throw or call back into the recorder.
 * Times come from the fixture's clock, except where a real one-second window is waited out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "diag/preview/framewatch.h"
#include "diag/preview/framewatch_fixture.h"
#include "platform/descriptors.h"
#include "platform/process.h"

namespace varnix::diag::testing {
namespace {

namespace fs = std::filesystem;

class WriterTest : public FramewatchTest {
 protected:
  void SetUp() override {
    FramewatchTest::SetUp();
    // The name holds the process id and the test name, so parallel runs stay apart. The directory
    // is removed first so that leftovers from an earlier run cannot change line counts.
    dir_ = fs::temp_directory_path() / ("framewatch_writer_" + std::to_string(platform::CurrentProcessId()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    FramewatchTest::TearDown();
    fs::remove_all(dir_);
  }

  // Submits and presents one request whose end-to-end time is `e2e_ns`.
  void Present(uint64_t id, int64_t e2e_ns = 1000000) {
    Submit(id, kStart);
    At(kStart + e2e_ns);
    Framewatch::NoteDisplayed(id);
  }

  // Waits, without flushing, until the sink has seen `count` records.
  void WaitForRecords(size_t count) {
    // Polls up to 500 × 10 ms, about five seconds, under the fixture's mutex. A flush here would
    // close the window being observed.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (records_.size() >= count) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the writer did not deliver " << count << " records";
  }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static int LineCount(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
  }

  fs::path dir_;
};

// With the writer paused and room for 2, the third record is lost rather than replacing an older
// one. The window line reports lost=1.
TEST_F(WriterTest, PausedWriterLosesWhatExceedsTheCapacity) {
  Framewatch::PauseWriterForTesting(true);
  Framewatch::SetQueueCapacityForTesting(2);
  for (uint64_t id = 1; id <= 3; ++id) Present(id);
  EXPECT_EQ(Framewatch::EventsQueued(), 2u);
  EXPECT_EQ(Framewatch::EventsLost(), 1u);
  const auto records = Records();  // the flush un-pauses
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].id, 2u);
  EXPECT_NE(Framewatch::WrittenLog().find("presented=2 dropped=0 cancelled=0 failed=0 coalesced=0 stale=0 lost=1"),
            std::string::npos);
}

// A capacity of 0 is raised to 1, so the second record is lost.
TEST_F(WriterTest, CapacityZeroMeansOne) {
  Framewatch::PauseWriterForTesting(true);
  Framewatch::SetQueueCapacityForTesting(0);
  Present(1);
  Present(2);
  EXPECT_EQ(Framewatch::EventsQueued(), 1u);
  EXPECT_EQ(Framewatch::EventsLost(), 1u);
}

// The terminal note for unknown id 9 is counted nowhere, while coalescing the submitted request 3
// counts once. A second flush with nothing new leaves the log unchanged.
TEST_F(WriterTest, FlushWritesOneLineForWhatArrivedAndNothingWhenIdle) {
  Present(1);
  Present(2);
  Framewatch::NoteTerminal(9, PreviewTerminalOutcome::Failed, "unknown id");
  Submit(3, kStart);
  Framewatch::NoteTerminal(3, PreviewTerminalOutcome::Coalesced, "");
  Framewatch::FlushWriter();
  const std::string log = Framewatch::WrittenLog();
  EXPECT_EQ(LineCount(log), 1);
  EXPECT_NE(log.find(" presented=2 dropped=0 cancelled=0 failed=0 coalesced=1 stale=0 lost=0 "), std::string::npos)
      << log;
  Framewatch::FlushWriter();
  EXPECT_EQ(Framewatch::WrittenLog(), log);
}

// The sink blocks on record 1 while record 2 waits in the queue. The flush from another thread
// still takes in record 2, so a single line reports both.
TEST_F(WriterTest, FlushDuringABatchStillClosesTheWindowWithLaterRecords) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  Framewatch::InstallRecordSink([&](const PreviewRequestRecord& record) {
    if (record.id != 1) return;
    entered = true;
    while (!release) std::this_thread::yield();
  });
  Present(1);
  while (!entered) std::this_thread::yield();
  Present(2);  // queued while the writer is busy with the first record
  std::thread flusher([] { Framewatch::FlushWriter(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  flusher.join();
  const std::string log = Framewatch::WrittenLog();
  EXPECT_EQ(LineCount(log), 1) << log;
  EXPECT_NE(log.find(" presented=2 "), std::string::npos) << log;
}

// A zero end-to-end time counts as presented but adds no sample and no slowest piece.
TEST_F(WriterTest, PresentedWithoutDurationIsCountedButNotMeasured) {
  Present(1, 0);
  Framewatch::FlushWriter();
  const std::string log = Framewatch::WrittenLog();
  EXPECT_NE(log.find(" presented=1 "), std::string::npos) << log;
  EXPECT_NE(log.find(" e2e_ms p50=0.00 p95=0.00 max=0.00 "), std::string::npos) << log;
  EXPECT_EQ(log.find("slowest"), std::string::npos) << log;
}

// After the first record opens the window, nothing is written. A record arriving more than a
// second later closes the window with both records in one line, without any flush.
TEST_F(WriterTest, WindowClosesOnItsOwnAfterASecond) {
  Present(1);
  WaitForRecords(1);  // the first record has started the window
  EXPECT_EQ(Framewatch::WrittenLog(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Present(2);
  WaitForRecords(2);
  for (int i = 0; i < 500 && Framewatch::WrittenLog().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string log = Framewatch::WrittenLog();
  EXPECT_EQ(LineCount(log), 1) << log;
  EXPECT_NE(log.find(" presented=2 "), std::string::npos) << log;
}

// The id in the window line is the writer thread's, captured inside the sink, and differs from the
// test thread's.
TEST_F(WriterTest, WindowLinesCarryTheWriterThreadId) {
  std::atomic<uint64_t> writer_tid{0};
  Framewatch::InstallRecordSink([&](const PreviewRequestRecord&) { writer_tid = platform::CurrentThreadId(); });
  Present(1);
  Framewatch::FlushWriter();
  char tid[32];
  std::snprintf(tid, sizeof tid, "[tid=%llx]", static_cast<unsigned long long>(writer_tid.load()));
  EXPECT_NE(Framewatch::WrittenLog().find(tid), std::string::npos);
  EXPECT_NE(writer_tid.load(), platform::CurrentThreadId());
}

// With capacity 1, request 3 is queued and request 4 lost. Shutdown writes the final window
// (presented=1, lost=1) after the first line, leaves nothing pending and closes the file. It also
// clears the counters, mode and current request.
TEST_F(WriterTest, ShutdownWritesTheLastWindowThenEmptiesTheRecorder) {
  const fs::path report = dir_ / "report.log";
  Framewatch::SetOutputPath(report.string());
  Present(1);
  Framewatch::FlushWriter();
  Submit(2, kStart);  // stays pending
  Framewatch::PauseWriterForTesting(true);
  Framewatch::SetQueueCapacityForTesting(1);
  Present(3);
  Present(4);
  EXPECT_EQ(Framewatch::EventsLost(), 1u);
  Framewatch::Shutdown();
  const std::string written = Read(report);
  ASSERT_EQ(LineCount(written), 2);
  const std::string last_line = written.substr(written.find('\n') + 1);
  EXPECT_NE(last_line.find(" presented=1 dropped=0 cancelled=0 failed=0 coalesced=0 stale=0 lost=1 "),
            std::string::npos)
      << last_line;
  EXPECT_EQ(Framewatch::WrittenLog(), "");
  EXPECT_EQ(Framewatch::EventsLost(), 0u);
  EXPECT_EQ(Framewatch::EventsQueued(), 0u);
  EXPECT_EQ(Framewatch::Mode(), FramewatchMode::Off);
  EXPECT_EQ(Framewatch::PendingSampleCount(), 0u);
  EXPECT_EQ(Framewatch::CurrentRequestId(), 0u);
  EXPECT_FALSE(platform::HasOpenDescriptorFor(report));
  Framewatch::Shutdown();
  Framewatch::FlushWriter();  // no writer: returns at once

  // A new start keeps the path, the sink and the clock.
  Framewatch::SetMode(FramewatchMode::Full);
  // Setting a mode after Shutdown restarts the writer. It appends a third line to the same report
  // and still feeds the same sink.
  Present(5);
  Framewatch::FlushWriter();
  EXPECT_EQ(LineCount(Read(report)), 3);
  EXPECT_EQ(Records().back().id, 5u);
}

// Changing the path closes the first file at once. Each window goes only to the file open when it
// is written, while WrittenLog keeps every line in order.
TEST_F(WriterTest, ReportFollowsTheOutputPath) {
  const fs::path first = dir_ / "first.log";
  const fs::path second = dir_ / "second.log";
  Framewatch::SetOutputPath(first.string());
  Present(1);
  Framewatch::FlushWriter();
  EXPECT_TRUE(platform::HasOpenDescriptorFor(first));
  Framewatch::SetOutputPath(second.string());
  EXPECT_FALSE(platform::HasOpenDescriptorFor(first));
  Present(2);
  Present(3);
  Framewatch::FlushWriter();
  EXPECT_EQ(LineCount(Read(first)), 1);
  EXPECT_NE(Read(first).find(" presented=1 "), std::string::npos);
  EXPECT_EQ(LineCount(Read(second)), 1);
  EXPECT_NE(Read(second).find(" presented=2 "), std::string::npos);
  EXPECT_EQ(Framewatch::WrittenLog(), Read(first) + Read(second));
}

// The path is passed as UTF-8 bytes in a std::string and must create the file with those same
// characters.
TEST_F(WriterTest, ReportPathIsUtf8Text) {
  const std::u8string name = u8"r\u00e9sum\u00e9 \u2713.log";
  Framewatch::SetOutputPath(dir_.string() + "/" + std::string(name.begin(), name.end()));
  Present(1);
  Framewatch::FlushWriter();
  EXPECT_EQ(LineCount(Read(dir_ / name)), 1);
}

// When the report cannot be opened, the line still reaches WrittenLog. The next window retries the
// open, so the file receives only that later line.
TEST_F(WriterTest, UnopenableReportIsSkippedAndRetried) {
  const fs::path missing_dir = dir_ / "later";
  Framewatch::SetOutputPath((missing_dir / "report.log").string());
  Present(1);
  Framewatch::FlushWriter();
  EXPECT_EQ(LineCount(Framewatch::WrittenLog()), 1);
  fs::create_directories(missing_dir);
  Present(2);
  Framewatch::FlushWriter();
  EXPECT_EQ(LineCount(Framewatch::WrittenLog()), 2);
  EXPECT_EQ(LineCount(Read(missing_dir / "report.log")), 1);
}

// Inside the sink on the writer thread, NowNs returns the fixture clock, a new request can be
// submitted and ended, and FlushWriter returns without waiting on itself. A later flush delivers
// the echoed request 100 with its detail.
TEST_F(WriterTest, SinkMayCallBackIntoTheRecorder) {
  std::atomic<int64_t> seen_now{0};
  Framewatch::InstallRecordSink([&](const PreviewRequestRecord& record) {
    seen_now = Framewatch::NowNs();
    if (record.id == 1) {
      Framewatch::NoteSubmit(100, PreviewFrameRole::DetailPatch, PreviewQuality::Final, "from sink", false);
      Framewatch::NoteTerminal(100, PreviewTerminalOutcome::Dropped, "echo");
      Framewatch::FlushWriter();  // on the writer thread: returns instead of waiting for itself
    }
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  });
  Present(1);
  Framewatch::FlushWriter();
  Framewatch::FlushWriter();
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].id, 100u);
  EXPECT_EQ(records[1].detail, "echo");
  EXPECT_EQ(seen_now.load(), kStart + 1000000);
}

// Shutdown and ResetForTesting called from the sink throw std::system_error with
// resource_deadlock_would_occur. The recorder keeps running, so each flush still writes its
// window.
TEST_F(WriterTest, SinkCallingShutdownGetsADeadlockErrorAndChangesNothing) {
  std::atomic<int> error_code{0};
  Framewatch::InstallRecordSink([&](const PreviewRequestRecord&) {
    try {
      Framewatch::Shutdown();
    } catch (const std::system_error& error) {
      error_code = error.code().value();
    }
  });
  Present(1);
  Framewatch::FlushWriter();
  EXPECT_EQ(error_code.load(), static_cast<int>(std::errc::resource_deadlock_would_occur));
  EXPECT_EQ(Framewatch::Mode(), FramewatchMode::Full);
  EXPECT_EQ(Framewatch::EventsQueued(), 1u);
  error_code = 0;
  Framewatch::InstallRecordSink([&](const PreviewRequestRecord&) {
    try {
      Framewatch::ResetForTesting();
    } catch (const std::system_error& error) {
      error_code = error.code().value();
    }
  });
  Present(2);
  Framewatch::FlushWriter();
  EXPECT_EQ(error_code.load(), static_cast<int>(std::errc::resource_deadlock_would_occur));
  EXPECT_EQ(LineCount(Framewatch::WrittenLog()), 2);
}

// InstallRecordSink blocks until the running sink returns, so returned is already true when it
// comes back.
TEST_F(WriterTest, ReplacingTheSinkWaitsUntilTheOldOneHasReturned) {
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  Framewatch::InstallRecordSink([&](const PreviewRequestRecord&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    returned = true;
  });
  Present(1);
  while (!entered) std::this_thread::yield();
  Framewatch::InstallRecordSink({});
  EXPECT_TRUE(returned.load());
}

// Exceptions from the sink are contained: both records reach it and the window is still written.
// Installing an empty sink removes it, so record 3 makes no call.
TEST_F(WriterTest, ThrowingSinkDoesNotStopTheWriter) {
  int calls = 0;
  Framewatch::InstallRecordSink([&](const PreviewRequestRecord&) {
    ++calls;
    throw std::runtime_error("host bug");
  });
  Present(1);
  Present(2);
  Framewatch::FlushWriter();
  EXPECT_EQ(calls, 2);
  EXPECT_NE(Framewatch::WrittenLog().find(" presented=2 "), std::string::npos);
  Framewatch::InstallRecordSink({});
  Present(3);
  Framewatch::FlushWriter();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace varnix::diag::testing
