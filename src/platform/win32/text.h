// UTF-8 (the interface's text) to and from UTF-16 (Win32's).
#pragma once

#include <string>
#include <string_view>

namespace varnix::platform::win32 {

// Invalid UTF-8 sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
// Unpaired surrogates (file names may hold them) become U+FFFD.
std::string Narrow(std::wstring_view utf16);

}  // namespace varnix::platform::win32
