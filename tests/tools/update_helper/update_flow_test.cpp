/*
 * Drives RunUpdate in-process through the update fixture, which writes a shell-script package with
 * its digest, an application stub that records its start, and records of what the installer saw.
 * The cases fix the order of work: input is checked before any waiting, the application's exit is
 * awaited before the installer runs, the installer runs the bytes that were hashed, and the
 * application is restarted whatever the installer did. Each failure returns 1 and writes one
 * message, followed by a newline, to the error file beside the package.
 */
#include "tools/update_helper/update_flow.h"

#include <cctype>

#include "tools/update_helper/messages.h"
#include "tools/update_helper/update_fixture.h"

namespace varnix::update_helper {
namespace {

using namespace std::chrono_literals;

class UpdateFlowTest : public UpdateFixture {};

std::string Line(const char* message) { return std::string(message) + "\n"; }

TEST_F(UpdateFlowTest, InstallsAndRestartsWhenTheApplicationHasAlreadyExited) {
  for (const bool upper_case : {false, true}) {
    ClearRecords();
    UpdateOptions options = OptionsFor(InstallerScript("original"), ExitedProcessId());
    if (upper_case) {
      // Upper-case digits must also be accepted, since digest text is decoded in either case.
      for (char& c : options.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(RunUpdate(options), 0) << upper_case;
    // The installer script prints each argument on its own line, so the two lines are '/S' and the
    // '/D=' target.
    EXPECT_EQ(ReadRecord("installer-arguments"), "/S\n/D=" + (dir_ / "install").string() + "\n");
    EXPECT_TRUE(AppStarted()) << upper_case;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "downloads/install-error.txt")) << upper_case;
  }
}

TEST_F(UpdateFlowTest, WaitsForTheApplicationToExitBeforeInstalling) {
  // This process creates the 'closed' record only after 0.3 s, so an installer that saw 'closed'
  // shows that RunUpdate waited for it to exit.
  const pid_t application = StartShell("sleep 0.3; touch " + Record("closed"));
  EXPECT_EQ(RunUpdate(OptionsFor(InstallerScript("original"), application)), 0);
  Reap(application);
  EXPECT_EQ(ReadRecord("installer-saw"), "closed\n");
  EXPECT_TRUE(AppStarted());
}

TEST_F(UpdateFlowTest, RejectsBadInputBeforeWaitingOrRunningAnything) {
  struct Case {
    const char* name;
    void (*spoil)(UpdateOptions&, const std::filesystem::path& dir);
  };
  // Each case spoils one input of an otherwise valid run. Flipping character 10 between '0' and
  // '1' always changes the digest, whatever that digit was; 62 and 66 digits would still decode,
  // to 31 and 33 bytes, so it is their length that gets refused.
  const std::vector<Case> cases = {
      {"no install path", [](UpdateOptions& o, const std::filesystem::path&) { o.install_path.clear(); }},
      {"no application", [](UpdateOptions& o, const std::filesystem::path&) { o.app_executable.clear(); }},
      {"no digest", [](UpdateOptions& o, const std::filesystem::path&) { o.sha256.clear(); }},
      {"62 digits", [](UpdateOptions& o, const std::filesystem::path&) { o.sha256.resize(62); }},
      {"66 digits", [](UpdateOptions& o, const std::filesystem::path&) { o.sha256 += "00"; }},
      {"digest of other bytes",
       [](UpdateOptions& o, const std::filesystem::path&) { o.sha256[10] = o.sha256[10] == '0' ? '1' : '0'; }},
      {"missing package", [](UpdateOptions& o, const std::filesystem::path&) { std::filesystem::remove(o.package); }},
      {"package is a directory",
       [](UpdateOptions& o, const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir / "downloads/folder.exe");
         o.package = (dir / "downloads/folder.exe").string();
       }},
  };
  // The application never closes: a helper that waited before checking would report a timeout.
  const pid_t application = StartLiveProcess();
  for (const Case& c : cases) {
    ClearRecords();
    UpdateOptions options = OptionsFor(InstallerScript("original"), application);
    c.spoil(options, dir_.path());
    EXPECT_EQ(RunUpdate(options, 200ms), 1) << c.name;
    EXPECT_EQ(ErrorFileText(), Line(kInputRejected)) << c.name;
    EXPECT_FALSE(InstallerRan()) << c.name;
  }
  // No rejected input restarts the application.
  EXPECT_TRUE(AppStayedDown());
}

TEST_F(UpdateFlowTest, StopsWhenTheApplicationDoesNotClose) {
  // A process id of 0 or below counts as an application that never closes, not as bad input, so it
  // gets the still-running message.
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"no process id", 0},
      {"negative process id", -5},
      {"still running after the limit", StartLiveProcess()},
  };
  for (const auto& [name, pid] : cases) {
    ClearRecords();
    EXPECT_EQ(RunUpdate(OptionsFor(InstallerScript("original"), pid), 200ms), 1) << name;
    EXPECT_EQ(ErrorFileText(), Line(kApplicationStillRunning)) << name;
    EXPECT_FALSE(InstallerRan()) << name;
  }
  EXPECT_TRUE(AppStayedDown());
}

TEST_F(UpdateFlowTest, RestartsTheApplicationWhateverTheInstallerDid) {
  struct Case {
    const char* name;
    std::string package;  // after "#!/bin/sh\n"
    const char* message;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {"succeeds", InstallerScript("original"), nullptr},
      {"fails", InstallerScript("original", "exit 7\n"), kInstallerFailed},
      {"is killed", InstallerScript("original", "kill -KILL $$\n"), kInstallerFailed},
  };
  for (const Case& c : cases) {
    ClearRecords();
    // An installer that exits non-zero or is killed by a signal makes the run return 1 with
    // kInstallerFailed, yet the application is still restarted.
    EXPECT_EQ(RunUpdate(OptionsFor(c.package, ExitedProcessId())), c.message == nullptr ? 0 : 1) << c.name;
    EXPECT_TRUE(InstallerRan()) << c.name;
    EXPECT_EQ(ErrorFileText(), c.message == nullptr ? "" : Line(c.message)) << c.name;
    EXPECT_TRUE(AppStarted()) << c.name;
  }
}

TEST_F(UpdateFlowTest, AnInstallerThatCannotStartStillRestartsTheApplication) {
  UpdateOptions options = OptionsFor("", ExitedProcessId());
  const std::string not_a_program = "MZ this is no program for this system\n";
  WritePackage(not_a_program);
  // The digest is recomputed for the new bytes, so verification passes and the failure lies in
  // starting a file that is not a program.
  options.sha256 = HexDigest(not_a_program);
  EXPECT_EQ(RunUpdate(options), 1);
  EXPECT_EQ(ErrorFileText(), Line(kInstallerNotStarted));
  EXPECT_TRUE(AppStarted());
}

TEST_F(UpdateFlowTest, ReportsAnApplicationThatCannotStartAfterASuccessfulInstall) {
  UpdateOptions options = OptionsFor(InstallerScript("original"), ExitedProcessId());
  // The application path points at nothing, so the failure comes only after the installer has
  // succeeded.
  options.app_executable = (dir_ / "app/missing").string();
  EXPECT_EQ(RunUpdate(options), 1);
  EXPECT_TRUE(InstallerRan());
  EXPECT_EQ(ErrorFileText(), Line(kApplicationNotStarted));
}

TEST_F(UpdateFlowTest, GivesTheInstallerACleanAbsoluteTarget) {
  const std::string root = dir_.path().string();
  // Relative targets resolve against the scratch directory, which is the fixture's working
  // directory, and are cleaned before they reach the installer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"install", root + "/install"},
      {"programs/../My Apps/./varnix/", root + "/My Apps/varnix"},
      {"../elsewhere", dir_.path().parent_path().string() + "/elsewhere"},
  };
  for (const auto& [given, expected] : cases) {
    ClearRecords();
    UpdateOptions options = OptionsFor(InstallerScript("original"), ExitedProcessId());
    options.install_path = given;
    EXPECT_EQ(RunUpdate(options), 0) << given;
    EXPECT_EQ(ReadRecord("installer-arguments"), "/S\n/D=" + expected + "\n") << given;
    EXPECT_TRUE(AppStarted()) << given;
  }
}

TEST_F(UpdateFlowTest, RunsTheVerifiedBytesEvenIfThePackageIsSwappedWhileWaiting) {
  // The application, before it exits, replaces the verified package by another installer.
  const std::vector<std::pair<const char*, std::string>> swaps = {
      {"rewritten in place", "cat downloads/swapped > downloads/update.exe"},
      {"replaced by rename",
       "cp downloads/swapped downloads/swapped.tmp && mv downloads/swapped.tmp downloads/update.exe"},
  };
  for (const auto& [name, swap] : swaps) {
    ClearRecords();
    // The wait process starts only after the package and the 'swapped' script exist, since its
    // command copies that script; its id then replaces the 0.
    UpdateOptions options = OptionsFor(InstallerScript("original"), 0);
    dir_.WriteScript("downloads/swapped", InstallerScript("swapped"));
    options.wait_pid = StartShell("sleep 0.3; " + swap);
    EXPECT_EQ(RunUpdate(options), 0) << name;
    Reap(static_cast<pid_t>(options.wait_pid));
    // The installer still reports 'original', so what ran was the bytes hashed before the wait,
    // not whatever the path held afterwards.
    EXPECT_EQ(ReadRecord("installer-identity"), "original\n") << name;
    EXPECT_TRUE(AppStarted()) << name;
    // The swap really happened before the installer ran.
    EXPECT_NE(varnix::testing::ReadFile(options.package).find("swapped"), std::string::npos) << name;
  }
}

TEST_F(UpdateFlowTest, ASecondFailureReplacesTheFirstMessage) {
  UpdateOptions options = OptionsFor(InstallerScript("original"), 0);
  options.sha256.resize(62);
  EXPECT_EQ(RunUpdate(options), 1);
  EXPECT_EQ(ErrorFileText(), Line(kInputRejected));
  // No records are cleared between the two runs, so the second message must replace the first
  // rather than follow it; a process id of 0 makes the second run fail at the wait.
  EXPECT_EQ(RunUpdate(OptionsFor(InstallerScript("original"), 0)), 1);
  EXPECT_EQ(ErrorFileText(), Line(kApplicationStillRunning));
}

}  // namespace
}  // namespace varnix::update_helper
