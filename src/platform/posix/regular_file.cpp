#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/system_error_text.h"

namespace varnix::platform {

UniqueFd OpenRegularFileForReading(const std::filesystem::path& path, std::string& error) {
  // Looked at before the open, so that no device is opened at all (opening some has effects), and
  // again after it, as the path may have been replaced in between. Non-blocking: a FIFO put there
  // meanwhile cannot stall the open.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = SystemErrorText(errno);
    return UniqueFd();
  }
  if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
    return UniqueFd();
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    error = SystemErrorText(errno);
    return UniqueFd();
  }
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "not a regular file";
    return UniqueFd();
  }
  return fd;
}

}  // namespace varnix::platform
