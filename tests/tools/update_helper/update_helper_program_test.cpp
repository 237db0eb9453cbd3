// The installed program end to end: command-line parsing, exit status and the error file's place.
#include "platform/paths.h"
#include "tools/update_helper/messages.h"
#include "tools/update_helper/update_fixture.h"

namespace varnix::update_helper {
namespace {

class UpdateHelperProgramTest : public UpdateFixture {
 protected:
  // Runs update-helper with `arguments`, TMPDIR pointing at the scratch "tmp" directory.
  int RunProgram(std::vector<std::string> arguments) {
    std::filesystem::create_directories(dir_ / "tmp");
    // TMPDIR is set first and any inherited TMPDIR entry is dropped, so the child sees only the
    // scratch value.
    std::vector<std::string> environment{"TMPDIR=" + (dir_ / "tmp").string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string(*entry).rfind("TMPDIR=", 0) != 0) environment.emplace_back(*entry);
    }
    const std::string program = (platform::ExecutableDirectory() / "update-helper").string();
    // The program path is inserted as argv[0] before any pointers are taken, because inserting can
    // move the strings and leave earlier data() pointers dangling.
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    for (std::string& entry : environment) envp.push_back(entry.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    const int status = Reap(pid);
    // A child ended by a signal gives -1, which matches no expected exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(UpdateHelperProgramTest, UpdatesWithOptionsInAnyOrder) {
  const UpdateOptions options = OptionsFor(InstallerScript("original"), ExitedProcessId());
  // Options arrive shuffled, with an unknown flag and a second '--package' that must be ignored.
  // The spawned helper inherits the scratch working directory, so 'a/../target' becomes the
  // scratch directory's 'target'.
  EXPECT_EQ(RunProgram({"--unknown", "--app-executable", options.app_executable, "--sha256", options.sha256,
                        "--install-path", "a/../target", "--package", options.package, "--wait-pid",
                        std::to_string(options.wait_pid), "--package", "ignored-second-occurrence"}),
            0);
  EXPECT_EQ(ReadRecord("installer-arguments"), "/S\n/D=" + (dir_ / "target").string() + "\n");
  EXPECT_TRUE(AppStarted());
}

TEST_F(UpdateHelperProgramTest, WithoutAPackageTheErrorFileGoesToTheTemporaryDirectory) {
  const UpdateOptions options = OptionsFor(InstallerScript("original"), ExitedProcessId());
  // These are three ways to leave the package empty: no '--package', '--package' as the last
  // argument with no value, and an explicit empty value. With no package the error file lands in
  // TMPDIR, which is removed on each pass so that a file left by an earlier case cannot pass the
  // check.
  const std::vector<std::vector<std::string>> cases = {
      {"--sha256", options.sha256, "--install-path", "x", "--app-executable", options.app_executable},
      {"--sha256", options.sha256, "--install-path", "x", "--app-executable", options.app_executable, "--package"},
      {"--package", "", "--sha256", options.sha256, "--install-path", "x", "--app-executable", options.app_executable},
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::filesystem::remove_all(dir_ / "tmp");
    // The streamed size, 6, 7 or 8, names the failing case.
    EXPECT_EQ(RunProgram(arguments), 1) << arguments.size();
    EXPECT_EQ(varnix::testing::ReadFile(dir_ / "tmp/install-error.txt"), std::string(kInputRejected) + "\n");
  }
  EXPECT_FALSE(InstallerRan());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "downloads/install-error.txt"));
}

TEST_F(UpdateHelperProgramTest, WithoutAProcessIdACorrectPackageIsStillRefused) {
  // Without '--wait-pid' the process id is 0, which counts as never closing, so even a correct
  // package stops at the wait, and the message goes beside the package.
  const UpdateOptions options = OptionsFor(InstallerScript("original"), 0);
  EXPECT_EQ(RunProgram({"--package", options.package, "--sha256", options.sha256, "--install-path", "x",
                        "--app-executable", options.app_executable}),
            1);
  EXPECT_EQ(ErrorFileText(), std::string(kApplicationStillRunning) + "\n");
  EXPECT_FALSE(InstallerRan());
}

}  // namespace
}  // namespace varnix::update_helper
