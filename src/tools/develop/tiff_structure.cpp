#include "tools/develop/tiff_structure.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace varnix::develop {
namespace {

constexpr uint16_t kCfaRepeatPatternDimTag = 33421;
constexpr uint16_t kCfaPatternTag = 33422;
constexpr uint32_t kXTransCells = 36;
constexpr uint16_t kShortType = 3;
constexpr uint16_t kSubIfdsTag = 330;
constexpr uint16_t kExifIfdTag = 34665;
constexpr std::string_view kCiffTag = "HEAPCCDR";
// Beyond any raw file's directories; more means a loop of offsets LibRaw guards against itself.
constexpr size_t kMaxDirectories = 64;
constexpr uint32_t kMaxSubIfds = 64;

// Bytes of one value of each TIFF type (1 to 13; 13 is an IFD offset); 0 for the others.
uint64_t TypeSize(uint16_t type) {
  static constexpr std::array<uint64_t, 14> kSizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < kSizes.size() ? kSizes[type] : 0;
}

class TiffReader {
 public:
  TiffReader(const ByteReader& read, uint64_t size, bool little) : read_(read), size_(size), little_(little) {}

  bool little() const { return little_; }
  bool Holds(uint64_t at, uint64_t bytes) const { return at <= size_ && bytes <= size_ - at; }

  // The unsigned number of `bytes` bytes at `at`, which the caller has checked lie in the file.
  uint32_t Number(uint64_t at, int bytes) const {
    uint8_t raw[4] = {};
    if (!read_(at, raw, static_cast<size_t>(bytes))) return 0;
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(raw[i]) << (8 * (little_ ? i : bytes - 1 - i));
    return v;
  }

 private:
  const ByteReader& read_;
  uint64_t size_;
  bool little_;
};

std::string At(uint64_t dir) { return "the directory at byte " + std::to_string(dir); }

}  // namespace

std::optional<std::string> WalkTiffDirectories(const ByteReader& read, uint64_t size, const TiffEntryVisitor& visit) {
  // LibRaw parses whatever starts with a byte order as a TIFF, whichever number follows it (ORF and
  // RW2 have their own), except Canon's CIFF.
  uint8_t header[14] = {};
  if (size < 8 || !read(0, header, 8)) return std::nullopt;
  const bool little = header[0] == 'I' && header[1] == 'I';
  if (!little && !(header[0] == 'M' && header[1] == 'M')) return std::nullopt;
  if (read(0, header, sizeof header) && std::string_view(reinterpret_cast<const char*>(header) + 6, 8) == kCiffTag) {
    return std::nullopt;
  }
  const TiffReader tiff(read, size, little);

  std::vector<uint64_t> pending = {tiff.Number(4, 4)};
  std::vector<uint64_t> seen;
  while (!pending.empty() && seen.size() < kMaxDirectories) {
    const uint64_t dir = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    if (!tiff.Holds(dir, 2)) return At(dir) + " lies beyond the end of the file";
    const uint32_t entries = tiff.Number(dir, 2);
    if (!tiff.Holds(dir + 2, 12 * uint64_t{entries})) {
      return At(dir) + " (" + std::to_string(entries) + " entries) runs past the end of the file";
    }
    for (uint32_t i = 0; i < entries; ++i) {
      TiffEntry entry;
      entry.directory = dir;
      entry.at = dir + 2 + 12 * uint64_t{i};
      entry.tag = static_cast<uint16_t>(tiff.Number(entry.at, 2));
      entry.type = static_cast<uint16_t>(tiff.Number(entry.at + 2, 2));
      entry.count = tiff.Number(entry.at + 4, 4);
      entry.value_bytes = entry.count * TypeSize(entry.type);
      entry.values_at = entry.value_bytes <= 4 ? entry.at + 8 : tiff.Number(entry.at + 8, 4);
      entry.little_endian = tiff.little();
      if (!tiff.Holds(entry.values_at, entry.value_bytes)) {
        return "tag " + std::to_string(entry.tag) + " of " + At(dir) + " points beyond the end of the file";
      }
      if (visit) visit(entry);
      const bool offsets = entry.value_bytes == 4 * uint64_t{entry.count};
      if ((entry.tag == kSubIfdsTag || entry.tag == kExifIfdTag) && offsets) {
        for (uint32_t k = 0; k < std::min(entry.count, kMaxSubIfds); ++k) {
          pending.push_back(tiff.Number(entry.values_at + 4 * k, 4));
        }
      }
    }
    // The next directory of the chain; a file may end without the pointer's 4 bytes.
    const uint64_t next_at = dir + 2 + 12 * uint64_t{entries};
    if (tiff.Holds(next_at, 4) && tiff.Number(next_at, 4) != 0) pending.push_back(tiff.Number(next_at, 4));
  }
  return std::nullopt;
}

std::optional<std::string> FindTiffFault(const ByteReader& read, uint64_t size) {
  // LibRaw reads the entries in their order: a pattern of an X-Trans tile's cells is safe only after
  // a 6 x 6 repeat in its directory; a repeat tag after it, or another one between, does not count.
  uint64_t six_by_six_in = 0;  // the directory whose latest repeat tag said 6 x 6; 0 for none
  std::optional<uint64_t> unsafe_pattern_in;
  const std::optional<std::string> structure = WalkTiffDirectories(read, size, [&](const TiffEntry& entry) {
    if (entry.tag == kCfaRepeatPatternDimTag) {
      uint8_t dims[4] = {};
      const int first = entry.little_endian ? 0 : 1;
      const bool six_by_six = entry.type == kShortType && entry.count == 2 && read(entry.values_at, dims, 4) &&
                              dims[first] == 6 && dims[1 - first] == 0 && dims[2 + first] == 6 && dims[3 - first] == 0;
      six_by_six_in = six_by_six ? entry.directory : 0;
    }
    if (entry.tag == kCfaPatternTag && entry.count == kXTransCells && six_by_six_in != entry.directory &&
        !unsafe_pattern_in) {
      unsafe_pattern_in = entry.directory;
    }
  });
  if (structure) return structure;
  if (unsafe_pattern_in) {
    return "the CFAPattern of " + At(*unsafe_pattern_in) + " has 36 cells, yet its CFARepeatPatternDim is not 6 x 6";
  }
  return std::nullopt;
}

}  // namespace varnix::develop
