// Opening a regular file for reading without ever blocking on what is not one.
#pragma once

#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

namespace varnix::platform {

// Opens an existing regular file (links followed) for reading. Anything else, such as a FIFO whose open
// would wait for a writer or a device that never ends, is refused without being waited on. On failure
// the descriptor is -1 and `error` holds the reason: "not a regular file" or the system's error text.
// Windows: devices (also "NUL", "CON" and the like inside any folder) and pipes are refused; the file
// is shared for reading, writing and deletion, and the descriptor is the C runtime's.
UniqueFd OpenRegularFileForReading(const std::filesystem::path& path, std::string& error);

}  // namespace varnix::platform
