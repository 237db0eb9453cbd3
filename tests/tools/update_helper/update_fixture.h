// A scratch world for update runs: a downloaded package, an application stub and records of what ran.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCryptographicHash>
#include <string>
#include <thread>
#include <vector>

#include "platform/scratch_dir.h"
#include "tools/update_helper/options.h"

extern char** environ;

namespace varnix::update_helper {

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    std::filesystem::create_directories(dir_ / "downloads");
    std::filesystem::create_directories(dir_ / "app");
    ClearRecords();
    dir_.WriteScript("app/varnix_main", "echo started > " + Record("app.tmp") + "\nmv " + Record("app.tmp") + " " +
                                            Record("app-started") + "\n");
  }
  void TearDown() override {
    for (const pid_t pid : live_) {
      ::kill(pid, SIGKILL);
      Reap(pid);
    }
    std::filesystem::current_path(previous_cwd_);
  }

  // Forgets what earlier runs recorded, so that a loop over cases sees only the current run.
  void ClearRecords() const {
    std::filesystem::remove_all(dir_ / "records");
    std::filesystem::create_directories(dir_ / "records");
    std::filesystem::remove(dir_ / "downloads/install-error.txt");
  }

  std::string Record(const std::string& name) const {
    return varnix::testing::ShellQuote((dir_ / "records" / name).string());
  }
  std::string ReadRecord(const std::string& name) const { return varnix::testing::ReadFile(dir_ / "records" / name); }

  // Installer script: records who it is, its arguments and whether the application had already
  // closed when it ran, then runs `ending` (by default a plain exit with status 0).
  std::string InstallerScript(const std::string& identity, const std::string& ending = "exit 0\n") const {
    return "printf '%s\\n' \"$@\" > " + Record("installer-arguments") + "\nif [ -e " + Record("closed") +
           " ]; then echo closed; else echo running; fi > " + Record("installer-saw") + "\necho " + identity + " > " +
           Record("installer-identity") + "\n" + ending;
  }

  std::filesystem::path WritePackage(const std::string& content) const {
    const std::filesystem::path package = dir_.WriteFile("downloads/update.exe", content);
    std::filesystem::permissions(package, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    return package;
  }

  static std::string HexDigest(const std::string& content) {
    return QCryptographicHash::hash(QByteArray::fromStdString(content), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
  }

  // Options for a package with `content`, its correct digest and the application stub.
  UpdateOptions OptionsFor(const std::string& content, int64_t wait_pid) const {
    return UpdateOptions{.wait_pid = wait_pid,
                         .package = WritePackage("#!/bin/sh\n" + content).string(),
                         .sha256 = HexDigest("#!/bin/sh\n" + content),
                         .install_path = (dir_ / "install").string(),
                         .app_executable = (dir_ / "app/varnix_main").string()};
  }

  static pid_t StartShell(const std::string& command) {
    std::string sh = "sh", dash_c = "-c", text = command;
    char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    return pid;
  }

  // A process that keeps running until the test ends.
  pid_t StartLiveProcess() {
    const pid_t pid = StartShell("exec sleep 60");
    live_.push_back(pid);
    return pid;
  }

  // The id of a process that has already exited and been reaped.
  static pid_t ExitedProcessId() {
    const pid_t pid = StartShell("exit 0");
    Reap(pid);
    return pid;
  }

  static int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  std::string ErrorFileText() const { return varnix::testing::ReadFile(dir_ / "downloads/install-error.txt"); }
  bool InstallerRan() const { return std::filesystem::exists(dir_ / "records/installer-identity"); }
  bool AppStarted() const { return varnix::testing::WaitForFile(dir_ / "records/app-started"); }
  // A detached start that happened would have written its record within this grace period.
  bool AppStayedDown() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return !std::filesystem::exists(dir_ / "records/app-started");
  }

  varnix::testing::ScratchDir dir_;
  std::filesystem::path previous_cwd_;
  std::vector<pid_t> live_;
};

}  // namespace varnix::update_helper
