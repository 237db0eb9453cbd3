/*
 * Pins exact outputs of Mix64 and CounterHash, checks that PrngSelfCheckValue(x) equals
 * CounterHash(x, 0, 0), and checks that the three arguments are not interchangeable. The last test
 * relies on unsigned 64-bit wrap-around to zero the first term, so it checks the formula directly.
 */
#include "tensorel/prng.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace varnix::cuda {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

TEST(PrngTest, KnownValues) {
  // Zero is a fixed point of Mix64.
  EXPECT_EQ(Mix64(0), 0u);
  EXPECT_EQ(Mix64(1), 0x5692161D100B05E5ULL);
  EXPECT_EQ(Mix64(0xD1B54A32D192ED03ULL), 0x8209B480FAED1B10ULL);
  EXPECT_EQ(CounterHash(0, 0, 0), 0xD5E26C2D02E0884EULL);
  EXPECT_EQ(PrngSelfCheckValue(0), 0xD5E26C2D02E0884EULL);
  EXPECT_EQ(CounterHash(1, 2, 3), 0x9128A48AA108D7A0ULL);
}

TEST(PrngTest, SelfCheckEqualsCounterHashWithZeroCounters) {
  // The inputs include all-ones and kGolden itself, which exercise wrap-around in the hash's
  // additions.
  for (uint64_t x : {uint64_t{1}, uint64_t{42}, kGolden, ~uint64_t{0}, uint64_t{0x0123456789ABCDEF}}) {
    EXPECT_EQ(PrngSelfCheckValue(x), CounterHash(x, 0, 0)) << x;
  }
}

TEST(PrngTest, PositionsAreNotInterchangeableAndArithmeticWraps) {
  EXPECT_NE(CounterHash(1, 2, 3), CounterHash(3, 2, 1));
  EXPECT_NE(CounterHash(1, 2, 3), CounterHash(2, 1, 3));
  // a = 2^64 - G makes the first term zero: the value is Mix64(Mix64(b + offset) + c G).
  const uint64_t b = 7;
  // 0 - kGolden is computed in uint64_t and wraps instead of going negative.
  EXPECT_EQ(CounterHash(0 - kGolden, b, 0), Mix64(Mix64(b + 0xD1B54A32D192ED03ULL)));
  EXPECT_EQ(CounterHash(0 - kGolden, b, 5), Mix64(Mix64(b + 0xD1B54A32D192ED03ULL) + 5 * kGolden));
}

}  // namespace
}  // namespace varnix::cuda
