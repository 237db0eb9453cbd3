// The operating system's own words for an error.
#pragma once

#include <string>

namespace varnix::platform {

// The system's message for `code`: an errno value on POSIX, a GetLastError value on Windows (there
// in UTF-8, without the line end Windows appends).
std::string SystemErrorText(int code);

}  // namespace varnix::platform
