// Processes and threads: liveness, waiting with a limit, thread ids, descriptor inheritance.
#pragma once

#include <chrono>
#include <cstdint>

namespace varnix::platform {

using ProcessId = int64_t;

// True while the process exists and has not ended. A process we may not signal still counts as
// running; a zombie (ended, not yet reaped) counts as gone. Non-positive ids are never alive.
// Windows: a process we may not open (another account's) counts as running; an ended process whose
// object is still held open by someone counts as gone, whatever its exit code (also 259, the value
// of STILL_ACTIVE).
bool IsProcessAlive(ProcessId pid);

enum class WaitResult {
  Exited,       // the process ended while we waited
  AlreadyGone,  // no such process when the wait began
  TimedOut,     // still running when the limit passed
  Failed,       // the process could not be waited for (other error)
};

// Waits until the process ends or `timeout` passes. Works for processes that are not our children.
// Windows: a process we may not open for waiting gives Failed.
WaitResult WaitForProcessExit(ProcessId pid, std::chrono::milliseconds timeout);

// The calling process's id.
ProcessId CurrentProcessId();

// Kernel id of the calling thread (unique among the live threads of the system): gettid, or
// GetCurrentThreadId on Windows.
uint64_t CurrentThreadId();

// Marks every descriptor from 3 upwards close-on-exec, so a child started afterwards inherits only
// standard input, output and error. Returns false if that could not be done.
// Windows has no close-on-exec; the same end is reached by clearing the inherit flag of every open
// handle except the three standard handles. A child created afterwards with inheritance on then gets
// only those (and whatever its starter makes inheritable after this call, such as redirection files).
bool MarkInheritedDescriptorsCloseOnExec();

}  // namespace varnix::platform
