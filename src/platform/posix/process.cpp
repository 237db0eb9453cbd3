/*
 * Answers process questions on Linux using kill, /proc and pidfds. Liveness combines a signal-0
 * probe with the state letter from /proc/<pid>/stat, so zombies count as gone. Waiting opens a
 * pidfd for any process, not only children, and polls it until it turns readable, the deadline
 * passes or poll fails with something other than EINTR. The descriptor helper marks everything
 * from 3 upwards close-on-exec with close_range, or by walking /proc/self/fd. The functions share
 * no state.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace varnix::platform {
namespace {

// State letter from /proc/<pid>/stat; '\0' when unreadable. The command name may contain spaces and
// parentheses, so the state is the first field after the last ')'.
char ProcessState(ProcessId pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return '\0';
  // Example: for "1234 (a) b) S 1" the last ')' is at index 10, so index 12 holds 'S'. The size
  // check refuses a line that ends right after the ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return '\0';
  return text[close + 2];
}

// Returns -1 with errno set on failure, and WaitForProcessExit reads that errno right after the
// call.
int PidfdOpen(ProcessId pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

}  // namespace

bool IsProcessAlive(ProcessId pid) {
  // An id above INT32_MAX would change value when cast to pid_t, so it is refused before any
  // system call.
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 only checks that the process exists. EPERM means it exists under another owner, so
  // the code goes on to the state check.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A stat line that cannot be read gives '\0', which counts as alive.
  return ProcessState(pid) != 'Z';
}

WaitResult WaitForProcessExit(ProcessId pid, std::chrono::milliseconds timeout) {
  if (pid <= 0 || pid > INT32_MAX) return WaitResult::AlreadyGone;
  const int fd = PidfdOpen(pid);
  // ESRCH here means the process was already gone when the wait began.
  if (fd < 0) return errno == ESRCH ? WaitResult::AlreadyGone : WaitResult::Failed;
  // A pidfd becomes readable when the process ends, zombie or not.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  WaitResult result = WaitResult::TimedOut;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    // The time left is recomputed on each pass, so restarts after EINTR still end at the original
    // deadline. It is clamped at 0, so an expired deadline gives a non-blocking poll instead of a
    // negative, endless one.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready > 0) {
      result = WaitResult::Exited;
      break;
    }
    // A poll timeout leaves result at TimedOut.
    if (ready == 0) break;
    if (errno != EINTR) {
      result = WaitResult::Failed;
      break;
    }
  }
  ::close(fd);
  return result;
}

ProcessId CurrentProcessId() { return ::getpid(); }

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::gettid()); }

bool MarkInheritedDescriptorsCloseOnExec() {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC
  // The range 3..~0U covers every descriptor above the standard streams. If the call fails, the
  // directory walk below is used.
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0) return true;
#endif
  // Older kernels: walk the open descriptors instead.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = ::dirfd(dir);
  bool ok = true;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // strtol leaves end on a non-digit for "." and "..", so those entries are skipped. Descriptors
    // 0 to 2 are skipped too, and so is the directory's own descriptor, which closedir closes.
    if (*end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // One failing descriptor makes the result false, but the walk still goes on to the rest.
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) < 0) ok = false;
  }
  ::closedir(dir);
  return ok;
}

}  // namespace varnix::platform
