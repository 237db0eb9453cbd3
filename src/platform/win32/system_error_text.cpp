/*
 * Turns a Win32 error code into the system's message text in UTF-8, with trailing newlines and
 * spaces removed, or into "error N" when the system has no text for it.
 */
#include "platform/system_error_text.h"

#include <windows.h>

#include "platform/win32/text.h"

namespace varnix::platform {

std::string SystemErrorText(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The code is cast to DWORD, so a negative int is printed as its unsigned value.
  if (length == 0) return "error " + std::to_string(static_cast<DWORD>(code));
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.remove_suffix(1);
  // The message is copied out before LocalFree frees the buffer that the view points into.
  std::string message = win32::Narrow(text);
  ::LocalFree(buffer);
  return message;
}

}  // namespace varnix::platform
