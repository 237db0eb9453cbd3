// Ending another process at once (used to clean up processes that outlive their starter).
#pragma once

#include "platform/process.h"

namespace varnix::platform {

// Ends the process immediately, without giving it a chance to clean up. False when it could not
// be signalled (already gone, or not ours). POSIX: SIGKILL, so the process has no exit status.
// Windows: TerminateProcess; the process ends with exit code kKilledExitCode.
bool KillProcess(ProcessId pid);

inline constexpr int kKilledExitCode = 1;

}  // namespace varnix::platform
