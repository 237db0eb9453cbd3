// The first line a shell command prints, read through a pipe.
#pragma once

#include <optional>
#include <string>

namespace varnix::platform {

// Runs `command` through the shell with its error output discarded and returns the first line it
// prints (at most 511 characters, line end included); nullopt when the command cannot be started or
// prints nothing. The shell is /bin/sh on POSIX and cmd.exe on Windows, where the line end reads as
// "\n" as well.
std::optional<std::string> ReadCommandFirstLine(const std::string& command);

}  // namespace varnix::platform
