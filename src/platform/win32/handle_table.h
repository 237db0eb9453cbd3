// The handles this process has open. Win32 offers no listing of them, so handle values are tried in
// turn.
#pragma once

#include <windows.h>

#include <vector>

namespace varnix::platform::win32 {

// Open handles of the calling process, ascending. The walk stops once it has seen as many handles as
// the system says are open, or after a long run of unused values (Wine does not count handles).
std::vector<HANDLE> OpenHandles();

}  // namespace varnix::platform::win32
