#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/win32/handle_table.h"
#include "platform/win32/unique_handle.h"

namespace varnix::platform {
namespace {

bool IsProcessIdInRange(ProcessId pid) { return pid > 0 && pid <= UINT32_MAX; }

bool IsStandardHandle(HANDLE handle) {
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (::GetStdHandle(which) == handle) return true;
  }
  return false;
}

}  // namespace

bool IsProcessAlive(ProcessId pid) {
  if (!IsProcessIdInRange(pid)) return false;
  const win32::UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // Refused access means the process exists under another account.
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // The process object is signalled once it has ended. Its exit code cannot tell: STILL_ACTIVE (259)
  // is also an exit code a process may end with.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

WaitResult WaitForProcessExit(ProcessId pid, std::chrono::milliseconds timeout) {
  if (!IsProcessIdInRange(pid)) return WaitResult::AlreadyGone;
  const win32::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // ERROR_INVALID_PARAMETER: no process of that id.
  if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER ? WaitResult::AlreadyGone : WaitResult::Failed;
  // INFINITE is 0xFFFFFFFF ms; longer limits wait in slices below it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD slice = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
    switch (::WaitForSingleObject(process.get(), slice)) {
      case WAIT_OBJECT_0: return WaitResult::Exited;
      case WAIT_TIMEOUT:
        if (left.count() <= static_cast<int64_t>(slice)) return WaitResult::TimedOut;
        continue;
      default: return WaitResult::Failed;
    }
  }
}

ProcessId CurrentProcessId() { return ::GetCurrentProcessId(); }

uint64_t CurrentThreadId() { return ::GetCurrentThreadId(); }

bool MarkInheritedDescriptorsCloseOnExec() {
  bool ok = true;
  for (const HANDLE handle : win32::OpenHandles()) {
    if (IsStandardHandle(handle)) continue;
    DWORD flags = 0;
    if (!::GetHandleInformation(handle, &flags) || (flags & HANDLE_FLAG_INHERIT) == 0) continue;
    if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) ok = false;
  }
  return ok;
}

}  // namespace varnix::platform
