// The directories of TIFF-based raw files (DNG, NEF, CR2, ARW, PEF and the like), checked before
// LibRaw parses them. LibRaw 0.20 writes past its own tables, and crashes, when a CFAPattern of 36
// cells (an X-Trans tile) comes without a 6 x 6 CFARepeatPatternDim before it in its directory; a
// fuzzer made such files in seconds, the smallest 64 bytes long. Directories that run past the end of
// the file, or entries that point beyond it, would have LibRaw read what is not there: such a file is
// damaged anyway. A file passes when every directory reachable from its header (the main chain,
// SubIFDs, the EXIF directory) lies inside it, with every value its entries point to, and its filter
// pattern tags come in an order LibRaw survives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace varnix::develop {

// Copies the `n` bytes at `offset` of the input into `out`; false when they are not all there.
using ByteReader = std::function<bool(uint64_t offset, uint8_t* out, size_t n)>;

struct TiffEntry {
  uint64_t directory = 0;  // the byte of its directory
  uint64_t at = 0;         // the byte of the 12-byte entry
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint64_t values_at = 0;     // inside the entry when they fit in 4 bytes, else where it points
  uint64_t value_bytes = 0;   // count x the size of the type; 0 for a type TIFF does not define
  bool little_endian = true;  // the file's byte order
};

using TiffEntryVisitor = std::function<void(const TiffEntry&)>;

// Walks the directories of a TIFF-based file of `size` bytes (any that starts with a byte order, as
// LibRaw takes it, but Canon's CIFF) and returns the first fault of their structure, for instance "the
// directory at byte 8 (31 entries) runs past the end of the file", after visiting every entry before
// it; empty when there is none or the input is no such file (other raw formats are left to LibRaw).
std::optional<std::string> WalkTiffDirectories(const ByteReader& read, uint64_t size,
                                               const TiffEntryVisitor& visit = {});

// WalkTiffDirectories' fault, or else the first CFAPattern of 36 cells without a 6 x 6 repeat before it.
std::optional<std::string> FindTiffFault(const ByteReader& read, uint64_t size);

}  // namespace varnix::develop
