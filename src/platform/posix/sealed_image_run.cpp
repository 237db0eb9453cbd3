/*
 * Runs a sealed image in a forked child with fexecve, then waits for it. The argument vector, the
 * exec-report pipe and the SIGCHLD disposition are all set up before the fork. After the fork the
 * child only resets descriptors and signals before exec. The parent first learns from the pipe
 * whether exec happened, then reaps the child. It turns the wait status into an outcome only if
 * exec succeeded.
 */
#include "platform/sealed_image_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/spawn_support.h"

extern char** environ;

namespace varnix::platform {

ChildOutcome RunSealedImage(const SealedImage& image, const std::string& name,
                            const std::vector<std::string>& arguments) {
  // An image that is not Ready gives started == false.
  if (image.status() != SealedImage::Status::Ready) return {};
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const spawn::ArgumentVector args(std::move(argv));
  spawn::ExecReport report;
  if (!report.Open()) return {};
  // This must come before the fork. With SIGCHLD ignored, the child would be reaped automatically
  // and waitpid could not get its status.
  spawn::KeepChildExitStatus();

  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    // A script's interpreter reopens the image through /dev/fd, so its descriptor must survive exec.
    spawn::LimitInheritedDescriptors(image.descriptor());
    spawn::ResetSignals();
    ::fexecve(image.descriptor(), args.data(), environ);
    report.SendFailure(errno);
    ::_exit(127);
  }

  // Returns once the child has exec'd or written its errno. The wait that follows also reaps a
  // child whose exec failed.
  const int exec_error = report.Receive();
  int status = 0;
  const bool waited = spawn::WaitForChild(pid, &status);
  if (exec_error != 0) return {};
  // A child that did not exit normally, for example one killed by a signal, keeps exit_code empty.
  ChildOutcome outcome{.started = true, .exit_code = std::nullopt};
  if (waited && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

}  // namespace varnix::platform
