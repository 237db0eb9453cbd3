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
// Windows: CreateProcessW with the standard handles as the only entries of the inherited-handle list,
// without the caller's console and in a new process group (the counterparts of a new session); no
// ".exe" is appended to `program`. The arguments are quoted so that the C runtime's parsing gives
// them back exactly. True once the program's image has been loaded.
bool StartDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace varnix::platform
