#include "platform/command_output.h"

#include <cstdio>

namespace varnix::platform {

std::optional<std::string> ReadCommandFirstLine(const std::string& command) {
  // The " 2>/dev/null" suffix discards the command's error output. A read of at most 511
  // characters (the buffer is 512) that returns nothing, or an empty first line, gives nullopt.
  // pclose then waits for the command to finish before the line is returned.
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr && line[0] != '\0';
  pclose(pipe);
  if (!read) return std::nullopt;
  return std::string(line);
}

}  // namespace varnix::platform
