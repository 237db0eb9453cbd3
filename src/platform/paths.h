// Where the running executable lives; the base of asset, model and host-binary lookups.
#pragma once

#include <filesystem>

namespace varnix::platform {

// Absolute path of the running executable; empty when it cannot be determined.
std::filesystem::path ExecutablePath();
// Directory of ExecutablePath(); empty when that is empty.
std::filesystem::path ExecutableDirectory();

}  // namespace varnix::platform
