/*
 * Supplies the real clock for previews: the steady clock's current time in nanoseconds.
 */
#include "diag/preview/framewatch_clock.h"

#include <chrono>

namespace varnix {

IPreviewMonotonicClock::~IPreviewMonotonicClock() = default;

int64_t SteadyPreviewMonotonicClock::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace varnix
