#pragma once

#include <optional>
#include <string>

namespace varnix::platform {

// Value of an environment variable; nullopt when it is not set (an empty value is returned as "").
// Windows: GetEnvironmentVariableW, name and value in UTF-8. The process environment sees what
// _putenv (which the C runtime mirrors there) and SetEnvironmentVariableW set; only the latter can set
// an empty value, _putenv removes the variable instead.
std::optional<std::string> GetEnv(const char* name);

}  // namespace varnix::platform
