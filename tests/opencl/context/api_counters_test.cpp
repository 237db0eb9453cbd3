/*
 * Tests the OpenCL API counters: a global enable flag, one Note function per counter that
 * increments only while the flag is on, snapshots and element-wise deltas, text and JSON
 * renderings, and a scope object that sets the flag and later restores it. The fixture turns
 * counting off and zeroes the counters before each test, because both are process-wide. Whole
 * structs are compared through FormatOpenClApiCounters, which renders every field into one string.
 */
#include "opencl/context/opencl_api_counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace varnix {
namespace {

class ApiCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableOpenClApiCounters(false);
    ResetOpenClApiCounters();
  }
  void TearDown() override { EnableOpenClApiCounters(false); }
};

// Pairs a Note function with a pointer-to-member naming the counter it must raise, so a single
// loop can cover every counter.
struct NoteCase {
  void (*note)();
  uint64_t OpenClApiCounters::*field;
};

const NoteCase kNotes[] = {
    {&NoteOpenClCreateBuffer, &OpenClApiCounters::create_buffer},
    {&NoteOpenClCreateBufferFinalOutput, &OpenClApiCounters::create_buffer_final_output},
    {&NoteOpenClCreateSubBuffer, &OpenClApiCounters::create_sub_buffer},
    {&NoteOpenClCreateImage, &OpenClApiCounters::create_image},
    {&NoteOpenClCreateKernel, &OpenClApiCounters::create_kernel},
    {&NoteOpenClCreateEvent, &OpenClApiCounters::create_event},
    {&NoteOpenClReleaseMemObject, &OpenClApiCounters::release_mem_object},
    {&NoteOpenClReleaseImage, &OpenClApiCounters::release_image},
    {&NoteOpenClReleaseKernel, &OpenClApiCounters::release_kernel},
    {&NoteOpenClReleaseEvent, &OpenClApiCounters::release_event},
    {&NoteOpenClProgramBuild, &OpenClApiCounters::program_builds},
    {&NoteOpenClFinalWait, &OpenClApiCounters::final_waits},
    {&NoteOpenClQueueFinish, &OpenClApiCounters::queue_finish},
    {&NoteOpenClFlush, &OpenClApiCounters::flush},
    {&NoteOpenClEnqueueNdRange, &OpenClApiCounters::enqueue_ndrange},
};

TEST_F(ApiCountersTest, EachNoteCountsOnlyItsOwnField) {
  EnableOpenClApiCounters(true);
  for (const NoteCase& c : kNotes) {
    const OpenClApiCounters before = SnapshotOpenClApiCounters();
    c.note();
    c.note();
    OpenClApiCounters expected{};
    // Only the tested field is 2 in the expectation, so any other field the note touched would
    // show up in the formatted delta.
    expected.*c.field = 2;
    EXPECT_EQ(FormatOpenClApiCounters(DeltaOpenClApiCounters(before, GetOpenClApiCounters())),
              FormatOpenClApiCounters(expected));
  }
  // Byte counters add their argument, and adding 0 leaves the total at 1000.
  NoteOpenClH2DBytes(1000);
  NoteOpenClH2DBytes(0);
  NoteOpenClD2HBytes(24);
  EXPECT_EQ(GetOpenClApiCounters().h2d_bytes, 1000u);
  EXPECT_EQ(GetOpenClApiCounters().d2h_bytes, 24u);
}

// With the flag off from SetUp, every Note, the byte counts included, leaves all counters at zero.
TEST_F(ApiCountersTest, NothingCountsWhileOff) {
  for (const NoteCase& c : kNotes) c.note();
  NoteOpenClH2DBytes(5);
  NoteOpenClD2HBytes(5);
  EXPECT_EQ(FormatOpenClApiCounters(SnapshotOpenClApiCounters()), FormatOpenClApiCounters({}));
}

// Each scope saves the flag when entered and restores it when left: the inner true reverts to the
// outer false, and a false scope inside an enabled state blocks the Flush note and then switches
// counting back on.
TEST_F(ApiCountersTest, ScopesRestoreTheFlagInNestedOrder) {
  {
    OpenClApiCounterScope outer(false);
    {
      OpenClApiCounterScope inner(true);
      EXPECT_TRUE(OpenClApiCountersEnabled());
    }
    EXPECT_FALSE(OpenClApiCountersEnabled());
  }
  EXPECT_FALSE(OpenClApiCountersEnabled());
  EnableOpenClApiCounters(true);
  {
    OpenClApiCounterScope off(false);
    NoteOpenClFlush();
  }
  EXPECT_TRUE(OpenClApiCountersEnabled());
  EXPECT_EQ(GetOpenClApiCounters().flush, 0u);
}

// The text rendering uses the label release_mem while JSON uses release_mem_object. The h2d value
// is the largest uint64_t and must print in full.
TEST_F(ApiCountersTest, Renderings) {
  EXPECT_EQ(FormatOpenClApiCounters({}),
            "create_buffer=0 create_buffer_final_output=0 create_sub_buffer=0 create_image=0 create_kernel=0 "
            "create_event=0 release_mem=0 release_image=0 release_kernel=0 release_event=0 h2d_bytes=0 d2h_bytes=0 "
            "program_builds=0 final_waits=0 queue_finish=0 flush=0 enqueue_ndrange=0");
  OpenClApiCounters values{};
  values.create_buffer = 1;
  values.release_mem_object = 7;
  values.h2d_bytes = 18446744073709551615u;
  values.enqueue_ndrange = 42;
  EXPECT_EQ(OpenClApiCountersToJsonObjectBody(values),
            "\"create_buffer\":1,\"create_buffer_final_output\":0,\"create_sub_buffer\":0,\"create_image\":0,"
            "\"create_kernel\":0,\"create_event\":0,\"release_mem_object\":7,\"release_image\":0,"
            "\"release_kernel\":0,\"release_event\":0,\"h2d_bytes\":18446744073709551615,\"d2h_bytes\":0,"
            "\"program_builds\":0,\"final_waits\":0,\"queue_finish\":0,\"flush\":0,\"enqueue_ndrange\":42");
  EXPECT_NE(FormatOpenClApiCounters(values).find(" release_mem=7 "), std::string::npos);
}

// Delta subtracts field by field in unsigned arithmetic, so a counter that dropped across a reset
// wraps around: 40 - 100 gives 2^64 - 60, not a negative number.
TEST_F(ApiCountersTest, DeltaIsElementWiseAndWrapsAcrossAReset) {
  OpenClApiCounters a{};
  a.create_kernel = 5;
  a.d2h_bytes = 100;
  EXPECT_EQ(FormatOpenClApiCounters(DeltaOpenClApiCounters(a, a)), FormatOpenClApiCounters({}));
  OpenClApiCounters b = a;
  b.create_kernel = 8;
  b.d2h_bytes = 40;  // reset in between
  const OpenClApiCounters delta = DeltaOpenClApiCounters(a, b);
  EXPECT_EQ(delta.create_kernel, 3u);
  EXPECT_EQ(delta.d2h_bytes, static_cast<uint64_t>(40) - 100);
}

// Four threads each add 20000 notes and 20000 x 3 bytes, and the totals of 80000 and 240000 show
// that no increment was lost. Reset then zeroes the counters but leaves the flag on.
TEST_F(ApiCountersTest, ResetKeepsTheFlagAndConcurrentNotesAreNotLost) {
  EnableOpenClApiCounters(true);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) {
        NoteOpenClEnqueueNdRange();
        NoteOpenClH2DBytes(3);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(GetOpenClApiCounters().enqueue_ndrange, static_cast<uint64_t>(kThreads) * kPerThread);
  EXPECT_EQ(GetOpenClApiCounters().h2d_bytes, static_cast<uint64_t>(kThreads) * kPerThread * 3);
  ResetOpenClApiCounters();
  EXPECT_TRUE(OpenClApiCountersEnabled());
  EXPECT_EQ(GetOpenClApiCounters().enqueue_ndrange, 0u);
}

}  // namespace
}  // namespace varnix
