#include "platform/environment.h"

#include <windows.h>

#include "platform/win32/text.h"

namespace varnix::platform {

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wide_name = win32::Widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    // The length without the terminator when the value fits, else the size it needs with it.
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::Narrow(value);
    }
    value.resize(n);
  }
}

}  // namespace varnix::platform
