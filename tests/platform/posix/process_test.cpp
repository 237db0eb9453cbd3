/*
 * Checks the POSIX process helpers against children started directly with posix_spawn, so the
 * helpers under test never create their own fixtures. Spawn, WaitUntilZombie and Reap hold a child
 * in a chosen state: running, ended but not yet collected, or collected. The tests then query
 * liveness, waiting with a timeout, thread ids, and which descriptors a child inherits.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process.h"

// Declared here so Spawn can hand this process's environment to /bin/sh.
extern char** environ;

namespace varnix::platform {
namespace {

using namespace std::chrono_literals;

// Starts `/bin/sh -c script` with standard output redirected to `out_fd` when it is not -1.
pid_t Spawn(const std::string& script, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy that dup2 places on standard output does not have close-on-exec set. It therefore
  // reaches the child even after the original descriptor has been marked.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // On failure the test only records an error, and pid stays -1 for the caller.
  EXPECT_EQ(rc, 0);
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// Polls until the child has ended without reaping it, so it stays a zombie.
void WaitUntilZombie(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child's exit status in place, so Reap's later waitpid can still collect it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(PlatformProcess, LivenessOfRunningZombieAndReapedChildren) {
  EXPECT_TRUE(IsProcessAlive(CurrentProcessId()));
  EXPECT_TRUE(IsProcessAlive(1));  // init: running even where we may not signal it
  // With kill, 0 and -1 address groups of processes rather than one, and 1 << 40 cannot fit in a
  // 32-bit pid. The helper must reject all three instead of reporting them alive.
  for (ProcessId bad : {ProcessId{0}, ProcessId{-1}, ProcessId{1} << 40}) EXPECT_FALSE(IsProcessAlive(bad)) << bad;

  const pid_t running = Spawn("exec sleep 30");
  EXPECT_TRUE(IsProcessAlive(running));
  ::kill(running, SIGKILL);
  WaitUntilZombie(running);
  EXPECT_FALSE(IsProcessAlive(running)) << "a zombie has ended";
  Reap(running);
  EXPECT_FALSE(IsProcessAlive(running));
}

TEST(PlatformProcess, WaitSeesExitTimeoutAndAbsentProcess) {
  const pid_t quick = Spawn("exec sleep 0.2");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForProcessExit(quick, 20s), WaitResult::Exited);
  // Ending far inside the 20s limit shows that the wait returned because the process exited, not
  // because the time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  Reap(quick);
  EXPECT_EQ(WaitForProcessExit(quick, 1s), WaitResult::AlreadyGone);
  // A negative id names no single process and is reported as AlreadyGone, not as an error.
  EXPECT_EQ(WaitForProcessExit(-5, 1s), WaitResult::AlreadyGone);

  const pid_t slow = Spawn("exec sleep 30");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForProcessExit(slow, 150ms), WaitResult::TimedOut);
  // This lower bound shows the call really waited close to the full 150ms instead of returning
  // early.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 140ms);
  ::kill(slow, SIGKILL);
  WaitUntilZombie(slow);
  EXPECT_EQ(WaitForProcessExit(slow, 1s), WaitResult::Exited) << "a zombie counts as ended";
  Reap(slow);
}

TEST(PlatformProcess, ThreadIdsAreKernelIds) {
  // The syscall is made directly, so the comparison does not depend on a C library wrapper for
  // gettid.
  EXPECT_EQ(CurrentThreadId(), static_cast<uint64_t>(::syscall(SYS_gettid)));
  EXPECT_EQ(CurrentThreadId(), static_cast<uint64_t>(CurrentProcessId())) << "main thread id equals the pid";
}

TEST(PlatformProcess, ChildrenInheritOnlyStandardDescriptorsAfterMarking) {
  const int file_fd = ::open("/dev/null", O_RDONLY);  // inheritable: no O_CLOEXEC
  // Descriptors 0 to 2 are the standard ones. A number of 3 or more makes this an extra descriptor
  // that marking must cover.
  ASSERT_GE(file_fd, 3);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // In the child shell $$ is that shell's own pid, so the probe inspects the child's descriptor
  // table, not this process's.
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(file_fd) + " && echo open || echo closed";

  auto run_probe = [&] {
    const pid_t pid = Spawn(probe, pipe_fds[1]);
    Reap(pid);
    char buffer[16] = {};
    // The child has already been reaped, so its line is in the pipe. The write end is still open
    // here, so the read returns what is buffered and does not wait for end of file.
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  };
  EXPECT_EQ(run_probe(), "open\n");
  ASSERT_TRUE(MarkInheritedDescriptorsCloseOnExec());
  EXPECT_EQ(run_probe(), "closed\n") << "standard output still reached us, the extra descriptor did not";
  // Marking sets FD_CLOEXEC on the extra descriptor in this process and leaves standard error
  // unmarked.
  EXPECT_NE(::fcntl(file_fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC, 0);
  ::close(file_fd);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace varnix::platform
