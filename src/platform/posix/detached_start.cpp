#include "platform/detached_start.h"

#include <unistd.h>

#include <cerrno>

#include "platform/posix/spawn_support.h"

extern char** environ;

namespace varnix::platform {

bool StartDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  if (program.empty()) return false;
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const spawn::ArgumentVector args(std::move(argv));
  spawn::ExecReport report;
  if (!report.Open()) return false;

  // Fork twice: the intermediate child exits at once, so the program is adopted by init and never
  // lingers as our zombie.
  const pid_t intermediate = ::fork();
  if (intermediate < 0) return false;
  if (intermediate == 0) {
    ::setsid();
    const pid_t pid = ::fork();
    if (pid < 0) report.SendFailure(errno);
    if (pid != 0) ::_exit(0);
    spawn::LimitInheritedDescriptors(-1);
    spawn::ResetSignals();
    ::execve(args.data()[0], args.data(), environ);
    report.SendFailure(errno);
    ::_exit(127);
  }

  const int exec_error = report.Receive();
  int status = 0;
  spawn::WaitForChild(intermediate, &status);
  return exec_error == 0;
}

}  // namespace varnix::platform
