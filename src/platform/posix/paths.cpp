#include "platform/paths.h"

#include <unistd.h>

#include <string>

namespace varnix::platform {

std::filesystem::path ExecutablePath() {
  // readlink does not tell the length it would need, so grow until the result fits.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::filesystem::path ExecutableDirectory() {
  const std::filesystem::path exe = ExecutablePath();
  return exe.empty() ? exe : exe.parent_path();
}

}  // namespace varnix::platform
