#include "platform/paths.h"

#include <windows.h>

#include <string>

#include "platform/win32/text.h"

namespace varnix::platform {

std::filesystem::path ExecutablePath() {
  // GetModuleFileNameW truncates silently when the buffer is too small (the result then fills it), so
  // grow until the name fits; long-path-aware systems allow far more than MAX_PATH.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(win32::Widen(utf8)); }

std::filesystem::path ExecutableDirectory() {
  const std::filesystem::path exe = ExecutablePath();
  return exe.empty() ? exe : exe.parent_path();
}

}  // namespace varnix::platform
