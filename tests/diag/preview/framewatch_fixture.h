// A recorder driven by a hand-set clock, collecting every finished record through the sink.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "diag/preview/framewatch.h"

namespace varnix::diag::testing {

class ManualClock final : public IPreviewMonotonicClock {
 public:
  explicit ManualClock(int64_t start) : now_(start) {}
  int64_t NowNs() const override { return now_.load(); }
  void Set(int64_t now) { now_.store(now); }

 private:
  std::atomic<int64_t> now_;
};

class FramewatchTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1000;

  void SetUp() override {
    Framewatch::ResetForTesting();
    Framewatch::SetClock(clock_);
    Framewatch::InstallRecordSink([this](const PreviewRequestRecord& record) {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    });
    Framewatch::SetMode(FramewatchMode::Full);
  }

  void TearDown() override {
    Framewatch::ResetForTesting();
    Framewatch::ClearCurrentRequest();
  }

  void At(int64_t now) { clock_->Set(now); }

  // Every record the writer has handed to the sink so far, after draining the queue.
  std::vector<PreviewRequestRecord> Records() {
    Framewatch::FlushWriter();
    std::lock_guard lock(mutex_);
    return records_;
  }

  PreviewRequestRecord OnlyRecord() {
    const std::vector<PreviewRequestRecord> records = Records();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? PreviewRequestRecord{} : records.front();
  }

  // Submits `id` at `now` and makes it the calling thread's current request.
  void Submit(uint64_t id, int64_t now, const char* label = "drag", bool interactive = true) {
    At(now);
    Framewatch::NoteSubmit(id, PreviewFrameRole::InteractivePrimary, PreviewQuality::Interactive, label, interactive);
    Framewatch::BindCurrentRequest(id);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
  std::mutex mutex_;
  std::vector<PreviewRequestRecord> records_;
};

// The index of a CPU stage in a record's per-stage array.
constexpr size_t Slot(PreviewCpuStage stage) { return static_cast<size_t>(stage); }

}  // namespace varnix::diag::testing
