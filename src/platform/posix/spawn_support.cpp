/*
 * Building blocks for fork and exec. ArgumentVector builds the argv array over owned strings
 * before the fork. ExecReport is a pipe opened before the fork: the child calls SendFailure if
 * exec fails, and the parent calls Receive. The descriptor and signal resets run in the child
 * between fork and exec. KeepChildExitStatus and WaitForChild run in the parent.
 */
#include "platform/posix/spawn_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace varnix::platform::spawn {

ArgumentVector::ArgumentVector(std::vector<std::string> arguments) : storage_(std::move(arguments)) {
  // One slot per argument plus the terminating null. Example: three arguments give four pointers.
  pointers_.reserve(storage_.size() + 1);
  for (std::string& argument : storage_) pointers_.push_back(argument.data());
  pointers_.push_back(nullptr);
}

bool ExecReport::Open() {
  int ends[2];
  // Both ends are close-on-exec. A successful exec therefore closes the child's write end, and the
  // parent reads EOF.
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_.reset(ends[0]);
  write_.reset(ends[1]);
  return true;
}

void ExecReport::SendFailure(int error) const {
  // A short pipe write is atomic; if it fails anyway the parent reads EOF and reports a start.
  [[maybe_unused]] const ssize_t written = ::write(write_.get(), &error, sizeof error);
}

int ExecReport::Receive() {
  // The parent closes its own write end first. Otherwise the read below would never see EOF after
  // a successful exec.
  write_.reset();
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(read_.get(), &error, sizeof error);
    if (n < 0 && errno == EINTR) continue;
    read_.reset();
    // A full int read is the child's errno. EOF or a short read gives 0, which means the child
    // started.
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

void LimitInheritedDescriptors(int keep) {
  constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC (Linux 5.11+)
  // If close_range fails, each descriptor is marked one by one. The upper bound comes from
  // sysconf, or is 65536 when that is unknown or does not fit an int.
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const int last = limit > 0 && limit < INT_MAX ? static_cast<int>(limit) : 65536;
    for (int fd = 3; fd < last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Runs after the sweep, so keep alone loses FD_CLOEXEC again.
  if (keep >= 0) ::fcntl(keep, F_SETFD, 0);
}

void ResetSignals() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigemptyset(&defaults.sa_mask);
  // sigaction fails for SIGKILL, SIGSTOP and some numbers. Those failures are ignored and the loop
  // goes on.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void KeepChildExitStatus() {
  struct sigaction current {};
  // Only an ignored SIGCHLD is changed. An installed handler, or a disposition that cannot be
  // read, is left as it is.
  if (::sigaction(SIGCHLD, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) return;
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigemptyset(&defaults.sa_mask);
  ::sigaction(SIGCHLD, &defaults, nullptr);
}

bool WaitForChild(int pid, int* status) {
  for (;;) {
    // Retries only on EINTR. Any other error, such as ECHILD, gives false.
    if (::waitpid(pid, status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace varnix::platform::spawn
