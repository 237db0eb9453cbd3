#pragma once

#include <optional>
#include <string>

namespace varnix::platform {

// Value of an environment variable; nullopt when it is not set (an empty value is returned as "").
std::optional<std::string> GetEnv(const char* name);

}  // namespace varnix::platform
