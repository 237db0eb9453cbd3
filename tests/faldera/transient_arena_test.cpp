/*
 * Exercises TransientBufferArena over CudaSlabBackend. The arena is a bump allocator over a list
 * of device slabs: it grows by appending slabs, rewinds offsets on Reset, and logs each rise in
 * announced capacity as one GpuPool info line. The fixture installs a log handler that keeps only
 * these growth lines. It also compares gpu_host's live allocation count at start and end, so every
 * test also checks that owned slabs are freed. Failure tests inject allocation failures with
 * gpu_host::FailNextAllocations and compare a Snapshot of every counter before and after, to show
 * that a failed call leaves the arena as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "gpu_host/host_control.h"
#include "include/gpu/gpu_device_memory.h"
#include "log/log.h"

namespace varnix {
namespace {

using Arena = TransientBufferArena<cuda::CudaSlabBackend>;
using Slab = cuda::CudaSlabBackend::Slab;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A function-local static, so that the plain-function log handler can reach it; SetUp clears it
// before each test.
std::vector<std::string>& CapturedLines() {
  static std::vector<std::string> lines;
  return lines;
}

// Keeps only the GpuPool info records emitted from PoolGrowth and ignores all other logging.
void CaptureGpuPool(const log::Record& record) {
  if (record.category == log::Category::GpuPool && record.level == log::Level::Info &&
      std::string(record.function) == "PoolGrowth") {
    CapturedLines().emplace_back(record.message);
  }
}

// Expected growth line. The capacities are totals across all slabs, and slabs is the count after
// the growth.
std::string GrowthLine(const char* reason, uint64_t old_capacity, uint64_t new_capacity, uint64_t slabs) {
  return std::string("gpu.pool.grow backend=host pool=transient_arena reason=") + reason +
         " old_capacity=" + std::to_string(old_capacity) + " new_capacity=" + std::to_string(new_capacity) +
         " slabs=" + std::to_string(slabs);
}

// Expected text of an out-of-memory failure: the caller's label, a colon, then CUDA's error
// string.
std::string OutOfMemory(const char* label) {
  return std::string(label) + ": " + cudaGetErrorString(cudaErrorMemoryAllocation);
}

using varnix::test::ErrorOf;

class TransientArenaTest : public ::testing::Test {
 protected:
  // Resets the enable table so a test that disables a level cannot hide lines from the next test.
  void SetUp() override {
    CapturedLines().clear();
    log::ResetEnabledLevels();
    log::SetHandler(&CaptureGpuPool);
    live_at_start_ = gpu_host::LiveAllocationCount();
  }
  void TearDown() override {
    // Clears any injected failures left unused, so they cannot hit allocations after this test.
    // The leak check follows, because by then the test's arena has been destroyed.
    gpu_host::FailNextAllocations(0);
    log::SetHandler(nullptr);
    EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_) << "device memory leaked";
  }

  // What must not change when an operation fails.
  struct Snapshot {
    // Every counter that a failed call must leave unchanged, compared as a whole through the
    // defaulted ==.
    uint64_t capacity, used, slabs, requested, padding, largest, grow, reported;
    bool operator==(const Snapshot&) const = default;
  };
  static Snapshot Take(const Arena& arena) {
    return {arena.capacity_bytes(),        arena.used_bytes(),          arena.slab_count(),
            arena.stage_requested_bytes(), arena.stage_padding_bytes(), arena.stage_largest_request(),
            arena.stage_grow_count(),      arena.reported_capacity()};
  }

  size_t live_at_start_ = 0;
};

// A zero-byte request returns null before the alignment is checked, so 3 is accepted there. A
// nonzero request with alignment 0, 3, 6 or 257 is refused without creating a slab or logging.
TEST_F(TransientArenaTest, ZeroBytesNeedNoAlignmentAndBadAlignmentsAreRefused) {
  Arena arena;
  EXPECT_EQ(arena.Allocate(0, 3), nullptr);
  for (const uint64_t alignment : {uint64_t{0}, uint64_t{3}, uint64_t{6}, uint64_t{257}}) {
    EXPECT_EQ(ErrorOf([&] { arena.Allocate(1, alignment); }),
              "TransientBufferArena::Allocate: alignment must be a power of two")
        << alignment;
  }
  EXPECT_EQ(arena.slab_count(), 0U);
  EXPECT_TRUE(CapturedLines().empty());
}

// Worked numbers: the first 100 bytes take offset 0 in a new 16 MiB slab. The second request
// rounds offset 100 up to 256, which gives padding 156 and used 256 + 100 = 356. The requested
// total is 200, the largest request is 100, and the single slab counts as one grow.
TEST_F(TransientArenaTest, FirstAllocationAppendsALoggedSlabAndLaterOnesBumpWithPadding) {
  Arena arena;
  char* first = static_cast<char*>(arena.Allocate(100, 256));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(arena.capacity_bytes(), 16 * kMiB);
  EXPECT_EQ(arena.slab_count(), 1U);
  ASSERT_EQ(CapturedLines(), std::vector<std::string>{GrowthLine("append", 0, 16 * kMiB, 1)});

  char* second = static_cast<char*>(arena.Allocate(100, 256));
  EXPECT_EQ(second, first + 256);
  EXPECT_EQ(arena.stage_padding_bytes(), 156U);
  EXPECT_EQ(arena.used_bytes(), 356U);
  EXPECT_EQ(arena.remaining_bytes(), 16 * kMiB - 356);
  EXPECT_EQ(arena.stage_requested_bytes(), 200U);
  EXPECT_EQ(arena.stage_largest_request(), 100U);
  EXPECT_EQ(arena.stage_grow_count(), 1U);
  EXPECT_EQ(CapturedLines().size(), 1U);

  // The slab is real device memory: the whole block can be written.
  ASSERT_EQ(cudaMemset(first, 0x5A, 16 * kMiB), cudaSuccess);
}

// Requests up to 16 MiB get a 16 MiB slab and requests up to 64 MiB get 64 MiB. Larger requests
// round up to a multiple of 64 MiB: 64 MiB + 1 gives 128 MiB and 128 MiB + 1 gives 192 MiB.
TEST_F(TransientArenaTest, PooledSlabSizesStepBy16And64MiB) {
  const struct {
    uint64_t request;
    uint64_t slab;
  } cases[] = {
      {1, 16 * kMiB},         {16 * kMiB, 16 * kMiB},      {16 * kMiB + 1, 64 * kMiB},
      {64 * kMiB, 64 * kMiB}, {64 * kMiB + 1, 128 * kMiB}, {128 * kMiB + 1, 192 * kMiB},
  };
  for (const auto& c : cases) {
    Arena arena;
    // Alignment 1 adds no padding, so the slab size depends on the request alone.
    ASSERT_NE(arena.Allocate(c.request, 1), nullptr) << c.request;
    EXPECT_EQ(arena.capacity_bytes(), c.slab) << c.request;
    EXPECT_EQ(arena.slab_count(), 1U) << c.request;
  }
}

TEST_F(TransientArenaTest, AllocationTakesTheFirstSlabWithRoom) {
  Arena arena;
  char* a = static_cast<char*>(arena.Allocate(10 * kMiB, 256));
  char* b = static_cast<char*>(arena.Allocate(10 * kMiB, 256));  // does not fit the first slab
  EXPECT_EQ(arena.slab_count(), 2U);
  EXPECT_EQ(arena.stage_grow_count(), 2U);
  char* c = static_cast<char*>(arena.Allocate(kMiB, 256));  // fits behind `a`
  // Offset 10 MiB is already a multiple of 256, so c follows a with no padding.
  EXPECT_EQ(c, a + 10 * kMiB);
  EXPECT_EQ(arena.slab_count(), 2U);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(CapturedLines(), (std::vector<std::string>{GrowthLine("append", 0, 16 * kMiB, 1),
                                                       GrowthLine("append", 16 * kMiB, 32 * kMiB, 2)}));

  arena.Reset();  // slabs stay, offsets and stage counters rewind
  EXPECT_EQ(arena.slab_count(), 2U);
  EXPECT_EQ(arena.used_bytes(), 0U);
  EXPECT_EQ(arena.stage_grow_count(), 0U);
  EXPECT_EQ(arena.stage_requested_bytes(), 0U);
  // After Reset the same requests get the same addresses in the same order, with no new slab.
  EXPECT_EQ(arena.Allocate(10 * kMiB, 256), a);
  EXPECT_EQ(arena.Allocate(10 * kMiB, 256), b);
  EXPECT_EQ(arena.stage_grow_count(), 0U);
}

// Reserve makes a slab of exactly the requested size, with no 16 MiB rounding. A smaller Reserve,
// or Reserve(0), changes nothing.
TEST_F(TransientArenaTest, ReserveMakesOneExactSlabAndNeverShrinks) {
  Arena arena;
  arena.Reserve(0);
  EXPECT_EQ(arena.slab_count(), 0U);
  arena.Reserve(1000);
  EXPECT_EQ(arena.capacity_bytes(), 1000U);
  arena.Reserve(500);
  EXPECT_EQ(arena.capacity_bytes(), 1000U);

  ASSERT_NE(arena.Allocate(8, 8), nullptr);
  // Growing while an allocation is live is refused, and the capacity stays at 1000.
  const std::string live_error = ErrorOf([&] { arena.Reserve(2000); });
  EXPECT_EQ(live_error,
            "TransientBufferArena::Reserve: cannot grow while allocations are live; Reset() first or Reserve peak size "
            "before Allocate");
  EXPECT_EQ(arena.capacity_bytes(), 1000U);

  arena.Reset();
  // After Reset, the 1000-byte slab is replaced rather than kept, so there is still one slab of
  // 2000 bytes.
  arena.Reserve(2000);
  EXPECT_EQ(arena.capacity_bytes(), 2000U);
  EXPECT_EQ(arena.slab_count(), 1U);
  EXPECT_EQ(CapturedLines(),
            (std::vector<std::string>{GrowthLine("reserve", 0, 1000, 1), GrowthLine("reserve", 1000, 2000, 1)}));
}

// After ReleaseDeviceMemory, growing back to 16 MiB does not log, because 16 MiB was already
// announced.
TEST_F(TransientArenaTest, GrowthBackToAnAnnouncedCapacityIsNotLoggedAgain) {
  Arena arena;
  arena.Allocate(1, 1);
  arena.ReleaseDeviceMemory();
  EXPECT_EQ(arena.slab_count(), 0U);
  arena.Allocate(1, 1);
  EXPECT_EQ(CapturedLines().size(), 1U);
  // The next announcement starts from the largest capacity announced, not from the current one.
  arena.ReleaseDeviceMemory();
  arena.Reserve(20 * kMiB);
  // The line starts from the 16 MiB announced earlier, even though the current capacity was 0.
  EXPECT_EQ(CapturedLines().back(), GrowthLine("reserve", 16 * kMiB, 20 * kMiB, 1));
  EXPECT_EQ(arena.reported_capacity(), 20 * kMiB);
}

// With the level disabled, no line is written, but reported_capacity still advances, so later
// growth to 16 MiB would not be announced either.
TEST_F(TransientArenaTest, GrowthLineFollowsTheEnableTable) {
  log::SetEnabled(log::Category::GpuPool, log::Level::Info, false);
  Arena arena;
  arena.Allocate(1, 1);
  EXPECT_TRUE(CapturedLines().empty());
  EXPECT_EQ(arena.reported_capacity(), 16 * kMiB);
}

TEST_F(TransientArenaTest, BorrowedMemoryServesAllocationsAndIsNeverFreed) {
  void* lent = nullptr;
  ASSERT_EQ(cudaMalloc(&lent, 4096), cudaSuccess);
  {
    Arena arena;
    arena.Allocate(64, 64);
    arena.Reset();
    // Binding after Reset replaces the owned 16 MiB slab with the lent block as the only slab.
    arena.BindExternalMemory(lent, 4096);
    EXPECT_EQ(arena.slab_count(), 1U);
    EXPECT_EQ(arena.capacity_bytes(), 4096U);
    // The lent block's start meets the 256 alignment, so the first allocation lands at its base.
    EXPECT_EQ(arena.Allocate(4000, 256), lent);
    EXPECT_EQ(CapturedLines().size(), 1U) << "binding is not growth";

    EXPECT_EQ(ErrorOf([&] { arena.BindExternalMemory(lent, 4096); }),
              "TransientBufferArena::BindExternalMemory: cannot replace slabs while allocations are live");
    void* owned = arena.Allocate(200, 256);  // no room left in the lent block
    EXPECT_NE(owned, nullptr);
    EXPECT_EQ(arena.slab_count(), 2U);
    // The old capacity is the 16 MiB announced earlier, not the 4096 bytes actually bound; the new
    // total adds the appended 16 MiB slab.
    EXPECT_EQ(CapturedLines().back(), GrowthLine("append", 16 * kMiB, 4096 + 16 * kMiB, 2));

    arena.Reset();
    // A null pointer or a zero size binds nothing and leaves the arena with no slabs.
    arena.BindExternalMemory(nullptr, 4096);
    EXPECT_EQ(arena.slab_count(), 0U);
    arena.BindExternalMemory(lent, 0);
    EXPECT_EQ(arena.slab_count(), 0U);
    arena.BindExternalMemory(lent, 4096);
  }
  // The test frees the lent block itself; this would fail if the arena had already freed it.
  EXPECT_EQ(cudaFree(lent), cudaSuccess) << "the arena freed memory it did not own";
}

// ExactRelease rounds each request to its alignment, so 100 bytes at 64 takes 128 bytes, and gives
// it a dedicated slab. Reset frees every slab, and Reserve is refused.
TEST_F(TransientArenaTest, ExactReleaseGivesEachAllocationItsOwnSlab) {
  Arena arena(TransientReleasePolicy::ExactRelease);
  EXPECT_EQ(ErrorOf([&] { arena.Reserve(10); }),
            "TransientBufferArena::Reserve: ExactRelease allocates only at Allocate");
  void* a = arena.Allocate(100, 64);
  void* b = arena.Allocate(100, 64);
  arena.Allocate(1, 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(arena.slab_count(), 3U);
  EXPECT_EQ(arena.capacity_bytes(), 128U + 128U + 1U);
  EXPECT_EQ(arena.stage_grow_count(), 3U);
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_ + 3);
  arena.Reset();
  EXPECT_EQ(arena.slab_count(), 0U);
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_);
}

// 15 MiB is used, so 2 MiB does not fit in the remaining 1 MiB and needs a new slab. The injected
// failure hits CreateSlab, and neither the counters nor the log change.
TEST_F(TransientArenaTest, FailedDeviceAllocationLeavesTheArenaUnchanged) {
  Arena arena;
  arena.Allocate(15 * kMiB, 256);
  const Snapshot before = Take(arena);
  gpu_host::FailNextAllocations(1);
  EXPECT_EQ(ErrorOf([&] { arena.Allocate(2 * kMiB, 256); }), OutOfMemory("CudaSlabBackend::CreateSlab"));
  EXPECT_EQ(Take(arena), before);
  EXPECT_EQ(CapturedLines().size(), 1U);

  // A request larger than the device fails the same way, without injection.
  EXPECT_EQ(ErrorOf([&] { arena.Allocate(uint64_t{1} << 62, 256); }), OutOfMemory("CudaSlabBackend::CreateSlab"));
  // A 2^62-byte request fails at the device allocation without any injection, and again changes
  // nothing.
  EXPECT_EQ(Take(arena), before);

  // After the failures, growth works normally and appends a second slab.
  EXPECT_NE(arena.Allocate(2 * kMiB, 256), nullptr);
  EXPECT_EQ(arena.slab_count(), 2U);
}

// Reserve releases the idle slab before it creates the new one, so a failed creation leaves no
// slabs at all rather than the old 1000-byte one.
TEST_F(TransientArenaTest, FailedReserveHasAlreadyReleasedTheIdleSlabs) {
  Arena arena;
  arena.Reserve(1000);
  gpu_host::FailNextAllocations(1);
  EXPECT_EQ(ErrorOf([&] { arena.Reserve(5000); }), OutOfMemory("CudaSlabBackend::CreateSlab"));
  EXPECT_EQ(arena.slab_count(), 0U);
  arena.Reserve(5000);
  EXPECT_EQ(arena.capacity_bytes(), 5000U);
}

// The message reports the arena state: used 356 after the two padded allocations, and an unused
// tail of 16777216 − 356 = 16776860. No slab is added.
TEST_F(TransientArenaTest, BudgetOverflowReportsTheArenaState) {
  Arena arena;
  arena.Allocate(100, 256);
  arena.Allocate(100, 256);
  const uint64_t huge = ~uint64_t{0} - 8 * kMiB;  // its 64 MiB rounding overflows, so the slab is the request
  EXPECT_EQ(ErrorOf([&] { arena.Allocate(huge, 256); }),
            "TransientBufferArena: allocation would exceed transient budget: requested=" + std::to_string(huge) +
                " used=356 capacity=16777216 slabs=1 largest=100 padding=156 unused_tail=16776860 grow=1");
  EXPECT_EQ(arena.slab_count(), 1U);
}

// A zero-byte slab has a null pointer. A move leaves the source with null, size 0 and owned still
// true. Reset on a borrowed slab restores owned without freeing the block, so only the moved owned
// block is still counted live. Assigning an empty Slab frees that block.
TEST_F(TransientArenaTest, SlabsMoveTheirBlockAndFreeOnlyOwnedMemory) {
  const cuda::CudaSlabBackend backend;
  EXPECT_EQ(backend.CreateSlab(0).DevicePointer(), nullptr);

  Slab owned = backend.CreateSlab(512);
  ASSERT_NE(owned.DevicePointer(), nullptr);
  void* block = owned.DevicePointer();
  Slab moved(std::move(owned));
  EXPECT_EQ(moved.DevicePointer(), block);
  EXPECT_EQ(moved.bytes, 512U);
  EXPECT_EQ(owned.ptr, nullptr);
  EXPECT_EQ(owned.bytes, 0U);
  EXPECT_TRUE(owned.owned);

  Slab borrowed = backend.BorrowSlab(block, 512);
  EXPECT_FALSE(borrowed.owned);
  borrowed.Reset();
  EXPECT_TRUE(borrowed.owned);
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_ + 1);

  moved = Slab();  // frees the owned block
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_);

  gpu_host::FailNextAllocations(1);
  EXPECT_EQ(ErrorOf([&] { backend.CreateSlab(64); }), OutOfMemory("CudaSlabBackend::CreateSlab"));
}

// CheckCuda does nothing on success and otherwise throws "label: CUDA error string"; this backend
// reports its name as "host".
TEST(CheckCudaTest, PassesSuccessAndNamesTheCallerAndError) {
  EXPECT_NO_THROW(cuda::CheckCuda(cudaSuccess, "unused"));
  EXPECT_EQ(ErrorOf([] { cuda::CheckCuda(cudaErrorInvalidValue, "Stage::cudaMemcpy"); }),
            std::string("Stage::cudaMemcpy: ") + cudaGetErrorString(cudaErrorInvalidValue));
  EXPECT_STREQ(GpuBackendName<cuda::CudaSlabBackend>(), "host");
}

}  // namespace
}  // namespace varnix
