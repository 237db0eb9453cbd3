// Processes and threads: liveness, waiting with a limit, thread ids, descriptor inheritance.
#pragma once

#include <chrono>
#include <cstdint>

namespace varnix::platform {

using ProcessId = int64_t;

// True while the process exists and has not ended. A process we may not signal still counts as
// running; a zombie (ended, not yet reaped) counts as gone. Non-positive ids are never alive.
bool IsProcessAlive(ProcessId pid);

enum class WaitResult {
  Exited,       // the process ended while we waited
  AlreadyGone,  // no such process when the wait began
  TimedOut,     // still running when the limit passed
  Failed,       // the process could not be waited for (other error)
};

// Waits until the process ends or `timeout` passes. Works for processes that are not our children.
WaitResult WaitForProcessExit(ProcessId pid, std::chrono::milliseconds timeout);

// The calling process's id.
ProcessId CurrentProcessId();

// Kernel id of the calling thread (unique among the live threads of the system).
uint64_t CurrentThreadId();

// Marks every descriptor from 3 upwards close-on-exec, so a child started afterwards inherits only
// standard input, output and error. Returns false if that could not be done.
bool MarkInheritedDescriptorsCloseOnExec();

}  // namespace varnix::platform
