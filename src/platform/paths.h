// Where the running executable lives; the base of asset, model and host-binary lookups.
#pragma once

#include <filesystem>
#include <string_view>

namespace varnix::platform {

// UTF-8 text (the text of this layer's interface) as a path. POSIX keeps the bytes; Windows converts
// to UTF-16, where a path made from a std::string would read it in the ANSI code page.
std::filesystem::path PathFromUtf8(std::string_view utf8);

// Absolute path of the running executable; empty when it cannot be determined. POSIX: /proc/self/exe;
// Windows: GetModuleFileNameW, with a buffer grown until the whole name fits.
std::filesystem::path ExecutablePath();
// Directory of ExecutablePath(); empty when that is empty.
std::filesystem::path ExecutableDirectory();

}  // namespace varnix::platform
