// Starting a program that outlives its starter.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace varnix::platform {

// Starts `program` (run by its path as given, no search of PATH) with `arguments` in a new session,
// detached from the caller: it is not the caller's child and is never waited for. It inherits the
// environment, the working directory and the standard streams, and no other descriptor. True once
// the program has been exec'd; false if it could not be started.
bool StartDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace varnix::platform
