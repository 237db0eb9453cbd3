/*
 * Sends SIGKILL to a process after refusing ids that are non-positive or too large for pid_t.
 */
#include "platform/termination.h"

#include <signal.h>

#include <cstdint>

namespace varnix::platform {

bool KillProcess(ProcessId pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace varnix::platform
