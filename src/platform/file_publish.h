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

// Creates and removes the temporary file PublishFile would write for `destination`, so that a long
// piece of work is not done for a destination that cannot take it; std::system_error as PublishFile
// throws it when the file cannot be created.
void CheckCanPublish(const std::filesystem::path& destination);

// Writes `bytes` to a new temporary file in the destination's directory, flushes it to disk and
// renames it onto `destination`. Without `replace` an existing destination is left alone (checked
// atomically by the rename) and FileExistsError is thrown. Any failure removes the temporary file
// and throws std::system_error naming the step; the destination is then untouched.
// POSIX: the file gets mode 0666 less the umask; its error codes are errno values. Windows:
// MoveFileExW, the file gets the directory's inherited permissions, error codes are GetLastError
// values (std::system_category); while the rename finishes, an open of the new file that does not
// share deletion can be refused for a moment.
void PublishFile(const std::filesystem::path& destination, std::span<const unsigned char> bytes, bool replace);

}  // namespace varnix::platform
