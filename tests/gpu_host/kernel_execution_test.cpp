// Kernels run with CUDA's semantics: per-block shared memory, barriers that exited threads satisfy,
// warp collectives, atomics across blocks, flush-to-zero, and deadlocks that abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "gpu_host/device_array.h"
#include "gpu_host/sanitizers.h"
#include "gpu_host/test_kernels.h"

namespace varnix::gpu_host_test {
namespace {

// Reproducible for a given seed; values lie in [-1000, 1000].
std::vector<int> RandomInts(std::size_t count, int seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> values(-1000, 1000);
  std::vector<int> result(count);
  for (int& value : result) value = values(generator);
  return result;
}

TEST(SharedMemory, EveryBlockStagesOnlyItsOwnValues) {
  const struct {
    int blocks;
    int threads;
  } cases[] = {
      {96, 128},
      // Far more blocks than a fiber's shadow call stack under ThreadSanitizer has room for frames: the
      // fibers that every block ends on its worker's reused stacks must leave nothing behind.
      {40000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " blocks");
    const std::vector<int> in = RandomInts(static_cast<std::size_t>(c.blocks) * c.threads, 1);
    DeviceArray<int> device_in(in);
    DeviceArray<int> device_out(in.size());
    ASSERT_EQ(LaunchSharedStaging(device_in.get(), device_out.get(), c.blocks, c.threads), cudaSuccess);
    const std::vector<int> out = device_out.Download();
    for (int b = 0; b < c.blocks; ++b) {
      for (int t = 0; t < c.threads; ++t) {
        const int base = b * c.threads;
        // Each thread's output is twice its mirror thread's input plus its next neighbour's input
        // (wrapping) plus the block index, all from its own block; with 2 threads, thread 0 gets
        // 2*in[base+1] + in[base+1] + b, so a value staged by another block would show.
        const int expected = 2 * in[base + c.threads - 1 - t] + in[base + (t + 1) % c.threads] + b;
        ASSERT_EQ(out[base + t], expected) << "block " << b << " thread " << t;
      }
    }
  }
}

TEST(WarpCollectives, ReductionsByButterflyShiftDownAndSharedMemoryAgree) {
  constexpr int kThreadsPerBlock = 256;
  const int n = 1000;  // the last block is partly beyond the data
  const std::vector<int> in = RandomInts(n, 2);
  // 1000 values in blocks of 256 give 4 blocks and 32 warps; the last block covers 768..1023, so
  // 24 of its threads have no data.
  const int blocks = (n + kThreadsPerBlock - 1) / kThreadsPerBlock;
  const int warps = blocks * kThreadsPerBlock / 32;
  DeviceArray<int> device_in(in);
  DeviceArray<int> xor_sums(warps), down_sums(warps), block_sums(blocks);
  ASSERT_EQ(
      LaunchWarpReductions(device_in.get(), n, xor_sums.get(), down_sums.get(), block_sums.get(), kThreadsPerBlock),
      cudaSuccess);
  const auto butterfly = xor_sums.Download();
  const auto down = down_sums.Download();
  const auto per_block = block_sums.Download();
  for (int w = 0; w < warps; ++w) {
    int expected = 0;
    // Expected sums stop at n: warp 31 covers lanes 992..1023 but sums only 992..999.
    for (int i = w * 32; i < std::min(n, w * 32 + 32); ++i) expected += in[i];
    EXPECT_EQ(butterfly[w], expected) << "warp " << w;
    EXPECT_EQ(down[w], expected) << "warp " << w;
  }
  for (int b = 0; b < blocks; ++b) {
    const int end = std::min(n, (b + 1) * kThreadsPerBlock);
    EXPECT_EQ(per_block[b], std::accumulate(in.begin() + b * kThreadsPerBlock, in.begin() + end, 0)) << b;
  }
}

struct ShuffleCase {
  ShuffleKind kind;
  int argument;
  int width;
};

// The source lane CUDA defines for lane `lane` (the lane itself when the source is outside its segment).
int ExpectedSource(const ShuffleCase& c, int lane) {
  // Start lane of the lane's width-sized segment; with width 8, lane 13 lies in the segment
  // starting at 8.
  const int segment = lane / c.width * c.width;
  switch (c.kind) {
    // Index 13 with width 4: lane 6 reads segment 4 + 13 % 4 = 5.
    case ShuffleKind::Index: return segment + c.argument % c.width;
    // Up 2 with width 8: lane 9 is only 1 into its segment, so it keeps its own value.
    case ShuffleKind::Up: return lane - segment >= c.argument ? lane - c.argument : lane;
    // Down 4 with width 16: lane 14 would reach 18, past its segment, so it keeps its own value.
    case ShuffleKind::Down: return lane - segment + c.argument < c.width ? lane + c.argument : lane;
    // No segment clamp here: every Xor case uses an argument below its width, so lane ^ argument
    // stays in the segment, e.g. Xor 6 width 8 maps lane 3 to 5.
    case ShuffleKind::Xor: return lane ^ c.argument;
  }
  return -1;
}

TEST(WarpCollectives, ShufflesFollowCudaLaneRules) {
  const ShuffleCase cases[] = {
      {ShuffleKind::Index, 5, 32}, {ShuffleKind::Index, 3, 8}, {ShuffleKind::Index, 13, 4}, {ShuffleKind::Up, 1, 32},
      {ShuffleKind::Up, 2, 8},     {ShuffleKind::Down, 4, 16}, {ShuffleKind::Down, 31, 32}, {ShuffleKind::Xor, 1, 32},
      {ShuffleKind::Xor, 16, 32},  {ShuffleKind::Xor, 6, 8},
  };
  for (const ShuffleCase& c : cases) {
    DeviceArray<int> out(32);
    ASSERT_EQ(LaunchShuffle(c.kind, c.argument, c.width, out.get()), cudaSuccess);
    const auto values = out.Download();
    for (int lane = 0; lane < 32; ++lane) {
      // The expected value is 100 plus the source lane, so a wrong result names the lane that was
      // actually read.
      EXPECT_EQ(values[lane], 100 + ExpectedSource(c, lane)) << "kind " << static_cast<int>(c.kind) << " argument "
                                                             << c.argument << " width " << c.width << " lane " << lane;
    }
  }
}

TEST(WarpCollectives, VotesAndBarrierCounts) {
  DeviceArray<int> out(7);
  ASSERT_EQ(LaunchVotes(out.get()), cudaSuccess);
  const auto values = out.Download();
  unsigned every_third = 0;
  // Lanes 0, 3, ..., 30: eleven bits.
  for (int lane = 0; lane < 32; lane += 3) every_third |= 1u << lane;
  EXPECT_EQ(static_cast<unsigned>(values[0]), every_third);
  EXPECT_EQ(values[1], 1);
  EXPECT_EQ(values[2], 1);
  EXPECT_EQ(values[3], 0);
  EXPECT_EQ(values[4], 32);
  EXPECT_EQ(values[5], 1);
  EXPECT_EQ(values[6], 1);
}

TEST(Atomics, UpdatesFromManyBlocksAreNeverLost) {
  constexpr int kBlocks = 200;
  constexpr int kThreads = 96;
  constexpr int kTotal = kBlocks * kThreads;
  // Every field starts at zero before the blocks update it.
  AtomicResults initial{0, 0, 0u, 0.0f, 0ull, 0};
  DeviceArray<AtomicResults> results(std::vector<AtomicResults>{initial});
  DeviceArray<int> slots(64);
  ASSERT_EQ(LaunchAtomics(results.get(), slots.get(), kBlocks, kThreads), cudaSuccess);
  const AtomicResults r = results.Download()[0];
  EXPECT_EQ(r.count, kTotal);
  // 200 blocks of 96 threads give 19200 threads indexed 0..19199: minimum -19199, maximum 19199,
  // and a 64-bit sum of 19199 * 19200 / 2 = 184310400.
  EXPECT_EQ(r.minimum, -(kTotal - 1));
  EXPECT_EQ(r.maximum, static_cast<unsigned>(kTotal - 1));
  EXPECT_EQ(r.float_sum, 0.5f * kTotal);  // exact: halves up to 2^24
  EXPECT_EQ(r.wide_sum, static_cast<unsigned long long>(kTotal) * (kTotal - 1) / 2);
  // Exactly 64 claims, and each slot holds a positive value v with (v - 1) % 64 equal to the slot.
  EXPECT_EQ(r.claims, 64);
  const auto claimed = slots.Download();
  for (int s = 0; s < 64; ++s) {
    EXPECT_GT(claimed[s], 0) << "slot " << s;
    EXPECT_EQ((claimed[s] - 1) % 64, s) << "slot " << s;
  }
}

TEST(Barriers, ThreadsThatExitBeforeABarrierCountAsArrived) {
  // Participating thread ranges in a 64-thread block: all, a middle run, a single thread at each
  // end and a pair.
  const std::pair<int, int> ranges[] = {{0, 64}, {8, 40}, {0, 1}, {63, 64}, {20, 22}};
  for (const auto& [first, end] : ranges) {
    DeviceArray<int> out(64);
    ASSERT_EQ(LaunchEarlyExit(out.get(), first, end), cudaSuccess);
    const auto values = out.Download();
    for (int t = 0; t < 64; ++t) {
      const bool takes_part = t >= first && t < end;
      const int next = t + 1 < end ? t + 1 : first;
      // A participating thread holds next + 1 + 1000, with next wrapping to first at the range's
      // end; for {20, 22}, thread 21 gets 1021. Other threads keep the buffer's zero.
      EXPECT_EQ(values[t], takes_part ? next + 1 + 1000 : 0) << "range " << first << ".." << end << " thread " << t;
    }
  }
}

TEST(Arithmetic, DenormalsAreFlushedToZero) {
  // 1e-39 is below float's smallest normal, so the first two inputs are denormal; 1e-30 * 1e-10 =
  // 1e-40 makes a denormal result; 3 * 1e-10 stays normal.
  const std::vector<float> in = {1e-39f, -1e-39f, 1e-30f, 3.0f};
  DeviceArray<float> device_in(in);
  DeviceArray<float> out(in.size());
  ASSERT_EQ(LaunchScale(device_in.get(), out.get(), static_cast<int>(in.size()), 1e-10f), cudaSuccess);
  const auto values = out.Download();
  EXPECT_EQ(values[0], 0.0f);  // denormal input
  EXPECT_EQ(values[1], 0.0f);
  EXPECT_EQ(values[2], 0.0f);  // denormal result
  EXPECT_FLOAT_EQ(values[3], 3e-10f);
}

TEST(Arithmetic, IntrinsicsAgreeWithPreciseMath) {
  const std::vector<float> in = {-2.5f, -0.25f, 0.0f, 0.3f, 0.95f, 1.5f, 7.0f};
  DeviceArray<float> device_in(in);
  DeviceArray<float> out(in.size() * kIntrinsicResults);
  ASSERT_EQ(LaunchIntrinsics(device_in.get(), static_cast<int>(in.size()), out.get()), cudaSuccess);
  const auto r = out.Download();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float x = in[i];
    const float* got = &r[i * kIntrinsicResults];
    unsigned bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    // got[5] follows nearbyint under the default rounding, halves to even: x = -0.25 gives -2.5,
    // which rounds to -2.
    EXPECT_EQ(got[0], std::clamp(x, 0.0f, 1.0f)) << x;
    EXPECT_EQ(got[1], std::fma(x, 3.0f, 1.0f)) << x;
    EXPECT_NEAR(got[2], 1.0 / std::sqrt(std::abs(x) + 1.0), 1e-6) << x;
    EXPECT_NEAR(got[3], std::log2(std::abs(x) + 1.0), 1e-6) << x;  // the GPU's approximation is within 2^-22
    EXPECT_NEAR(got[4], std::exp2(static_cast<double>(x)), 2e-6 * std::exp2(static_cast<double>(x))) << x;
    EXPECT_EQ(got[5], std::nearbyint(10.0f * x)) << x;
    EXPECT_EQ(got[6], x);
    EXPECT_EQ(got[7], static_cast<float>(std::popcount(bits))) << x;
  }
}

using DeadlockDeathTest = ::testing::Test;

TEST_F(DeadlockDeathTest, BarrierThatCanNeverCompleteAborts) {
  // The threadsafe style re-executes the test binary for the death test instead of forking a
  // process that already runs worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LaunchBarrierAgainstShuffle(), "barrier can never complete");
}

TEST_F(DeadlockDeathTest, ShuffleNamingExitedLanesAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LaunchShuffleWithExitedLanes(), "names a lane that has exited");
}

TEST_F(DeadlockDeathTest, ReadingPastTheDynamicSharedMemoryIsCaught) {
#if defined(VARNIX_GPU_HOST_ASAN)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeviceArray<float> out(1);
  // The child must print an AddressSanitizer report.
  EXPECT_DEATH(LaunchSharedOverread(out.get(), 3), "AddressSanitizer");
#else
  // Without AddressSanitizer the over-read is not detected, so the test is skipped.
  GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

}  // namespace
}  // namespace varnix::gpu_host_test
