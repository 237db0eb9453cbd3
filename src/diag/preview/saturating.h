// Host-supplied durations may be anything; sums must not overflow.
#pragma once

#include <cstdint>
#include <limits>

namespace varnix::diag::framewatch_internal {

inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// a - b, but never below 0.
inline int64_t ClampedSub(int64_t a, int64_t b) {
  const int64_t difference = SaturatingSub(a, b);
  return difference > 0 ? difference : 0;
}

}  // namespace varnix::diag::framewatch_internal
