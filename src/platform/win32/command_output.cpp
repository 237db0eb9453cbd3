#include "platform/command_output.h"

#include <stdio.h>

#include "platform/win32/text.h"

namespace varnix::platform {

std::optional<std::string> ReadCommandFirstLine(const std::string& command) {
  // Text mode: the "\r\n" line end reads as "\n", as on POSIX.
  FILE* pipe = ::_wpopen(win32::Widen(command + " 2>NUL").c_str(), L"rt");
  if (pipe == nullptr) return std::nullopt;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr && line[0] != '\0';
  ::_pclose(pipe);
  if (!read) return std::nullopt;
  return std::string(line);
}

}  // namespace varnix::platform
