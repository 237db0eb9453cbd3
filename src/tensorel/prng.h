// Counter-based pseudo-random 64-bit values: the same counters always give the same value, so
// independent workers derive their own numbers without shared generator state.
#pragma once

#include <cstdint>

#include "tensorel_export.h"

namespace varnix::cuda {

// SplitMix64's finaliser.
TENSOREL_EXPORT uint64_t Mix64(uint64_t x);
// The value of the counter triple (a, b, c); the positions are not interchangeable.
TENSOREL_EXPORT uint64_t CounterHash(uint64_t a, uint64_t b, uint64_t c);
// Equals CounterHash(x, 0, 0): a fixed function for checking that two implementations agree.
TENSOREL_EXPORT uint64_t PrngSelfCheckValue(uint64_t x);

}  // namespace varnix::cuda
