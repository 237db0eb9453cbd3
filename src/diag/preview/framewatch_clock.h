// The time source of the recorder, replaceable so tests can drive it.
#pragma once

#include <cstdint>

#include "framewatch_export.h"

namespace varnix {

class FRAMEWATCH_EXPORT IPreviewMonotonicClock {
 public:
  virtual ~IPreviewMonotonicClock();
  virtual int64_t NowNs() const = 0;
};

// Nanoseconds since the epoch of std::chrono::steady_clock.
class FRAMEWATCH_EXPORT SteadyPreviewMonotonicClock final : public IPreviewMonotonicClock {
 public:
  int64_t NowNs() const override;
};

}  // namespace varnix
