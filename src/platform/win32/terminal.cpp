#include "platform/terminal.h"

#include <windows.h>

namespace varnix::platform {

// _isatty is also true for the NUL device; only a console has a console mode.
bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace varnix::platform
