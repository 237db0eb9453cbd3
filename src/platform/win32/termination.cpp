/*
 * Ends a process by its id with TerminateProcess and kKilledExitCode; returns false for ids
 * outside 1..UINT32_MAX or when the open or the termination fails.
 */
#include "platform/termination.h"

#include <windows.h>

#include <cstdint>

#include "platform/win32/unique_handle.h"

namespace varnix::platform {

bool KillProcess(ProcessId pid) {
  if (pid <= 0 || pid > UINT32_MAX) return false;
  const win32::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  return process && ::TerminateProcess(process.get(), kKilledExitCode) != 0;
}

}  // namespace varnix::platform
