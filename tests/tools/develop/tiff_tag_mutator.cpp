// libFuzzer mutator for TIFF-based raw files (DNG, NEF and the like): half the time it sets one
// element of a tag of a directory the raw developer's own walk reaches (the main chain, SubIFDs, the
// EXIF directory) to a value that matters to raw readers (sizes, bit depths, levels, filter codes,
// orientations, limits of the types), or changes a tag's count or type; otherwise libFuzzer mutates
// the bytes. Byte mutations alone rarely keep the directory intact long enough to reach what a tag's
// value decides.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "tools/develop/tiff_structure.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using varnix::develop::TiffEntry;

uint32_t Read(const uint8_t* data, bool little, uint64_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(data[at + i]) << (8 * (little ? i : bytes - 1 - i));
  return v;
}

void Write(uint8_t* data, bool little, uint64_t at, int bytes, uint32_t v) {
  for (int i = 0; i < bytes; ++i) data[at + i] = static_cast<uint8_t>(v >> (8 * (little ? i : bytes - 1 - i)));
}

uint32_t InterestingValue(std::minstd_rand& random, uint32_t current) {
  static constexpr std::array<uint32_t, 24> kValues = {
      0,  1,  2,   3,   4,    5,     6,     7,     8,     9,          12,         14,
      16, 22, 255, 256, 4095, 16383, 65535, 65536, 30000, 0x7fffffff, 0x80000000, 0xffffffff};
  switch (random() % 3) {
    case 0: return current + static_cast<uint32_t>(random() % 17) - 8;
    case 1: return current ^ (1u << (random() % 32));
    default: return kValues[random() % kValues.size()];
  }
}

// One tag changed in place; false when the input has no sound directory entry to change.
bool MutateTag(uint8_t* data, size_t size, std::minstd_rand& random) {
  std::vector<TiffEntry> entries;
  const varnix::develop::ByteReader read = [&](uint64_t offset, uint8_t* out, size_t n) {
    if (offset > size || n > size - offset) return false;
    std::copy_n(data + offset, n, out);
    return true;
  };
  varnix::develop::WalkTiffDirectories(read, size, [&](const TiffEntry& entry) { entries.push_back(entry); });
  if (entries.empty()) return false;
  const TiffEntry& entry = entries[random() % entries.size()];
  const bool little = entry.little_endian;
  switch (random() % 8) {
    case 0: Write(data, little, entry.at + 4, 4, InterestingValue(random, entry.count)); return true;
    case 1: Write(data, little, entry.at + 2, 2, static_cast<uint32_t>(random() % 14)); return true;
    default: break;
  }
  if (entry.value_bytes == 0) return false;
  // Rationals and doubles: one 4-byte half of one value.
  const uint64_t element = entry.value_bytes / entry.count;
  const int width = static_cast<int>(std::min<uint64_t>(element, 4));
  const uint64_t slots = std::min<uint64_t>(entry.value_bytes / width, 64);
  const uint64_t at = entry.values_at + width * (random() % slots);
  Write(data, little, at, width, InterestingValue(random, Read(data, little, at, width)));
  return true;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand random(seed);
  if (random() % 2 == 0 && MutateTag(data, size, random)) return size;
  return LLVMFuzzerMutate(data, size, max_size);
}
