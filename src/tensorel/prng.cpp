/*
 * Hashes counter triples into 64-bit values with one mixing function: CounterHash mixes b on its
 * own, folds in a and c, and mixes again. The static_assert makes PrngSelfCheckValue(x) equal
 * CounterHash(x, 0, 0), because b = 0 mixes to kSelfCheckKey and c = 0 adds nothing.
 */
#include "tensorel/prng.h"

namespace varnix::cuda {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kStreamOffset = 0xD1B54A32D192ED03ULL;
// Mix64(kStreamOffset): the first mix of CounterHash when b is 0.
constexpr uint64_t kSelfCheckKey = 0x8209B480FAED1B10ULL;

constexpr uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

static_assert(Mix(kStreamOffset) == kSelfCheckKey);

}  // namespace

uint64_t Mix64(uint64_t x) { return Mix(x); }

uint64_t CounterHash(uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t h = Mix(b + kStreamOffset);
  return Mix(((a + kGolden) ^ h) + c * kGolden);
}

uint64_t PrngSelfCheckValue(uint64_t x) { return Mix((x + kGolden) ^ kSelfCheckKey); }

}  // namespace varnix::cuda
