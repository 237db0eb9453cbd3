/*
 * Runs the update in a fixed order: check the options, seal and hash the package, wait for the old
 * application to exit, run the sealed installer silently, then restart the application. Each
 * failing step writes one message to the error file through Fail and returns 1. Once the installer
 * has been tried, the application is started again even when the install failed.
 */
#include "tools/update_helper/update_flow.h"

#include <filesystem>

#include "platform/detached_start.h"
#include "platform/process.h"
#include "platform/sealed_image_run.h"
#include "tools/update_helper/digest.h"
#include "tools/update_helper/error_file.h"
#include "tools/update_helper/installer_arguments.h"
#include "tools/update_helper/messages.h"

namespace varnix::update_helper {
namespace {

// A missing exit code counts as this nonzero value, so an installer whose status cannot be read
// counts as a failure.
constexpr int kUnreadableExitCode = 1603;  // what Windows installers report for a fatal error

int Fail(const UpdateOptions& options, const char* message) {
  WriteErrorFile(ErrorFilePath(options.package), message);
  return 1;
}

bool ApplicationClosed(int64_t pid, std::chrono::milliseconds limit) {
  // A zero or negative --wait-pid counts as not closed, so the update stops rather than install
  // without waiting.
  if (pid <= 0) return false;
  const platform::WaitResult result = platform::WaitForProcessExit(pid, limit);
  return result == platform::WaitResult::Exited || result == platform::WaitResult::AlreadyGone;
}

bool StartApplication(const UpdateOptions& options) { return platform::StartDetached(options.app_executable, {}); }

}  // namespace

int RunUpdate(const UpdateOptions& options, std::chrono::milliseconds close_limit) {
  const QByteArray expected = DecodeDigest(options.sha256);
  if (options.package.empty() || options.install_path.empty() || options.app_executable.empty() ||
      expected.size() != 32) {
    return Fail(options, kInputRejected);
  }
  // From here on only the sealed copy is used: it is what gets hashed and what gets run.
  const platform::SealedImage package = platform::SealedImage::Take(options.package);
  if (package.status() != platform::SealedImage::Status::Ready) return Fail(options, kInputRejected);
  const std::optional<QByteArray> actual = Sha256Of(package);
  if (!actual || *actual != expected) return Fail(options, kInputRejected);

  if (!ApplicationClosed(options.wait_pid, close_limit)) return Fail(options, kApplicationStillRunning);

  const std::string program = std::filesystem::path(options.package).make_preferred().string();
  const platform::ChildOutcome installer =
      platform::RunSealedImage(package, program, InstallerArguments(options.install_path));
  if (!installer.started) {
    StartApplication(options);
    return Fail(options, kInstallerNotStarted);
  }
  if (installer.exit_code.value_or(kUnreadableExitCode) != 0) {
    StartApplication(options);
    return Fail(options, kInstallerFailed);
  }
  if (!StartApplication(options)) return Fail(options, kApplicationNotStarted);
  return 0;
}

}  // namespace varnix::update_helper
