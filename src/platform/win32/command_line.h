// Windows passes a program one command-line string; the C runtime splits it into argv again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnix::platform::win32 {

// `program` and `arguments` as a command line that CommandLineToArgvW and the C runtime split back
// into exactly these strings.
std::wstring QuotedCommandLine(std::wstring_view program, const std::vector<std::string>& arguments);

}  // namespace varnix::platform::win32
