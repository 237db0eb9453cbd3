// Publishing a file all at once: readers see either nothing (or the old file) or the complete new
// content, never a partial write.
#pragma once

#include <filesystem>
#include <span>
#include <stdexcept>

namespace varnix::platform {

// The destination existed and replacing it was not allowed.
class FileExistsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `bytes` to a new temporary file in the destination's directory, flushes it to disk and
// renames it onto `destination`. Without `replace` an existing destination is left alone (checked
// atomically by the rename) and FileExistsError is thrown. Any failure removes the temporary file
// and throws std::system_error naming the step; the destination is then untouched.
void PublishFile(const std::filesystem::path& destination, std::span<const unsigned char> bytes, bool replace);

}  // namespace varnix::platform
