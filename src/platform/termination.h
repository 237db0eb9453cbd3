// Ending another process at once (used to clean up processes that outlive their starter).
#pragma once

#include "platform/process.h"

namespace varnix::platform {

// Ends the process immediately, without giving it a chance to clean up. False when it could not
// be signalled (already gone, or not ours).
bool KillProcess(ProcessId pid);

}  // namespace varnix::platform
