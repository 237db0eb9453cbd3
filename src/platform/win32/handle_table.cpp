#include "platform/win32/handle_table.h"

#include <cstdint>

namespace varnix::platform::win32 {
namespace {

// Handle values are multiples of 4 (the low two bits are ignored) and are handed out from the bottom
// of the table, lowest free first.
constexpr uintptr_t kHandleStep = 4;
constexpr uintptr_t kUnusedRunLimit = 4096;
constexpr uintptr_t kLastHandleValue = uintptr_t{1} << 26;  // 2^24 handles, the per-process limit

}  // namespace

std::vector<HANDLE> OpenHandles() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) count = 0;
  std::vector<HANDLE> handles;
  uintptr_t unused_run = 0;
  for (uintptr_t value = kHandleStep; value <= kLastHandleValue; value += kHandleStep) {
    if (count != 0 && handles.size() >= count) break;
    DWORD flags = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    if (::GetHandleInformation(handle, &flags)) {
      handles.push_back(handle);
      unused_run = 0;
    } else if (++unused_run == kUnusedRunLimit) {
      break;
    }
  }
  return handles;
}

}  // namespace varnix::platform::win32
