/*
 * Checks on POSIX how RunSealedImage runs a SealedImage taken from a scratch script and reports a
 * ChildOutcome: whether the child started and, if it exited normally, its exit code. Each test
 * writes a /bin/sh script, takes its image and then runs it. The cases cover argument passing,
 * exit codes up to 255, death by signal, images that cannot run, descriptor inheritance, and the
 * caller's signal settings.
 */
#include "platform/sealed_image_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/scratch_dir.h"

namespace varnix::platform {
namespace {

using varnix::testing::ReadFile;
using varnix::testing::ScratchDir;
using varnix::testing::ShellQuote;

TEST(RunSealedImageTest, PassesArgumentsAndReportsTheExitCode) {
  const ScratchDir dir;
  const std::string record = ShellQuote((dir / "arguments").string());
  // 255 is the largest value a normal exit can report.
  for (const int code : {0, 3, 255}) {
    const std::filesystem::path script =
        dir.WriteScript("child", "printf '%s\\n' \"$@\" > " + record + "\nexit " + std::to_string(code) + "\n");
    const SealedImage image = SealedImage::Take(script);
    // The name passed second never appears in the record, only the list after it. The empty last
    // argument shows up as an empty line.
    const ChildOutcome outcome = RunSealedImage(image, "installer.exe", {"/S", "/D=/opt/with space", ""});
    EXPECT_TRUE(outcome.started) << code;
    EXPECT_EQ(outcome.exit_code, code);
    EXPECT_EQ(ReadFile(dir / "arguments"), "/S\n/D=/opt/with space\n\n") << code;
  }
}

TEST(RunSealedImageTest, RunsTheCopyNotTheCurrentFile) {
  const ScratchDir dir;
  const std::filesystem::path script = dir.WriteScript("child", "exit 4\n");
  const SealedImage image = SealedImage::Take(script);
  // Rewrites the same path after Take. Exit code 4 shows the run used the bytes captured earlier.
  dir.WriteScript("child", "exit 9\n");
  EXPECT_EQ(RunSealedImage(image, "child", {}).exit_code, 4);
}

TEST(RunSealedImageTest, AChildKilledByASignalHasNoExitCode) {
  const ScratchDir dir;
  const SealedImage image = SealedImage::Take(dir.WriteScript("child", "kill -KILL $$\n"));
  const ChildOutcome outcome = RunSealedImage(image, "child", {});
  EXPECT_TRUE(outcome.started);
  // The script kills itself with SIGKILL, so the outcome is started with no exit code.
  EXPECT_FALSE(outcome.exit_code.has_value());
}

TEST(RunSealedImageTest, ReportsImagesThatCannotBeExecuted) {
  const ScratchDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"neither a program nor a script", "plain text, not a program\n"},
      {"missing interpreter", "#!/nonexistent/interpreter\nexit 0\n"},
  };
  // The first content has no "#!" line and is not a program; the second names an interpreter that
  // does not exist. Neither counts as started.
  for (const auto& [name, content] : cases) {
    const SealedImage image = SealedImage::Take(dir.WriteFile("child", content));
    const ChildOutcome outcome = RunSealedImage(image, "child", {});
    EXPECT_FALSE(outcome.started) << name;
    EXPECT_FALSE(outcome.exit_code.has_value()) << name;
  }
  // Take on a missing path still gives an image, and running it reports that nothing started.
  const SealedImage missing = SealedImage::Take(dir / "missing");
  EXPECT_FALSE(RunSealedImage(missing, "missing", {}).started);
}

TEST(RunSealedImageTest, TheChildInheritsNoOtherDescriptor) {
  const ScratchDir dir;
  const int inheritable = ::open(dir.WriteFile("open", "x").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  // A number of 3 or more shows the descriptor is not one of the standard three.
  ASSERT_GE(inheritable, 3);
  const std::string fd = std::to_string(inheritable);
  const SealedImage image =
      SealedImage::Take(dir.WriteScript("child", "if [ -e /proc/self/fd/" + fd + " ]; then exit 1; fi\nexit 0\n"));
  EXPECT_EQ(RunSealedImage(image, "child", {}).exit_code, 0);
  ::close(inheritable);
}

TEST(RunSealedImageTest, TheChildStartsWithDefaultSignalHandling) {
  const ScratchDir dir;
  const SealedImage image = SealedImage::Take(dir.WriteScript("child", "kill -TERM $$\nexit 0\n"));
  // SIGTERM ignored by the starter, then also blocked: either would let the child survive its own kill.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
  // An ignored disposition survives exec. The missing exit code shows the child's own SIGTERM
  // ended it, so the child ran with default handling.
  EXPECT_FALSE(RunSealedImage(image, "child", {}).exit_code.has_value());
  ::sigaction(SIGTERM, &previous, nullptr);

  sigset_t term, old;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  // A blocked signal also stays blocked across exec. The child dies here only if it started with
  // SIGTERM unblocked.
  EXPECT_FALSE(RunSealedImage(image, "child", {}).exit_code.has_value());
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(RunSealedImageTest, ReadsTheExitCodeEvenWhenTheCallerIgnoresChildren) {
  const ScratchDir dir;
  const SealedImage image = SealedImage::Take(dir.WriteScript("child", "exit 3\n"));
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // With SIGCHLD set to SIG_IGN, ended children are reaped automatically. RunSealedImage must
  // still report exit code 3.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  EXPECT_EQ(RunSealedImage(image, "child", {}).exit_code, 3);
  ::sigaction(SIGCHLD, &previous, nullptr);
}

}  // namespace
}  // namespace varnix::platform
