// Starting programs on Windows: detached starts with a handle list, and the elevated installer run.
#include <windows.h>

#include "platform/detached_start.h"
#include "platform/sealed_image_run.h"
#include "platform/win32/probe.h"

namespace varnix::platform {
namespace {

using testing::CopyProbe;
using testing::InheritablePipe;
using testing::ReadRecord;
using testing::ReadToEnd;
using testing::Utf8;
using varnix::testing::ScratchDir;

TEST(StartDetachedWin32, PassesArgumentsExactlyFromANonAsciiFolder) {
  const ScratchDir dir;
  // The folder mixes accented letters, a check mark and a space, so the start and
  // GetModuleFileNameW must both handle the path as wide characters.
  const auto probe = CopyProbe(dir.path() / u8"d\u00e9tach\u00e9 \u2713" / "probe.exe");
  // The arguments include an empty one, an embedded quote, a trailing backslash, backslashes
  // before a quote, and UTF-8 text. Each must reach the child unchanged after the C runtime splits
  // its command line.
  const std::vector<std::string> arguments = {"first",
                                              "with space",
                                              "",
                                              "quote\"inside",
                                              "trailing\\",
                                              R"(back\\slashes \"quoted\")",
                                              "\xc3\xbcn\xc3\xaf \xe2\x9c\x93"};
  ASSERT_TRUE(StartDetached(probe, arguments));
  const std::vector<std::string> record = ReadRecord(probe);
  // The record holds the command tail first, then one line per argument, then "exe=": two more
  // lines than arguments.
  ASSERT_EQ(record.size(), arguments.size() + 2);
  for (size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(record[i + 1], arguments[i]) << i;
  EXPECT_EQ(record.back(), "exe=" + Utf8(probe)) << "GetModuleFileNameW in a non-ASCII folder";
}

TEST(StartDetachedWin32, TheChildInheritsOnlyTheStandardHandles) {
  const ScratchDir dir;
  const auto probe = CopyProbe(dir / "probe.exe");
  InheritablePipe output;
  InheritablePipe other;  // inheritable, but not on the handle list
  // Inherited handles keep their numeric value in the child. The probe is told exactly this number
  // so it can try to write to it.
  const std::string other_value = std::to_string(reinterpret_cast<intptr_t>(other.write));
  const HANDLE previous = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, output.write);
  const bool started = StartDetached(probe, {"write=" + other_value});
  ::SetStdHandle(STD_OUTPUT_HANDLE, previous);
  ASSERT_TRUE(started);
  // Closing the parent's write ends leaves the child as the only writer, so ReadToEnd stops once
  // the child exits.
  output.CloseWrite();
  other.CloseWrite();
  // Its standard output reached us; the other handle's value meant nothing to it.
  EXPECT_EQ(ReadToEnd(output.read), other_value + " refused\r\n");
  // Nothing arrived, so the probe's write to that value did not reach this pipe.
  EXPECT_EQ(ReadToEnd(other.read), "");
}

TEST(StartDetachedWin32, FailsForWhatCannotBeStarted) {
  const ScratchDir dir;
  CopyProbe(dir / "probe.exe");
  dir.WriteFile("text.exe", "not a program\r\n");
  std::filesystem::create_directory(dir / "directory");
  // "probe" without ".exe": the name is used as given.
  for (const std::filesystem::path& program :
       {dir / "missing.exe", dir / "text.exe", dir / "directory", dir / "probe", std::filesystem::path()}) {
    EXPECT_FALSE(StartDetached(program, {})) << program;
  }
}

TEST(RunSealedImageWin32, RunsTheInstallerElevatedWithItsParametersAsTheyAre) {
  const ScratchDir dir;
  // The folder name holds a space, and the installer is a copy of the probe, so it records how it
  // was started.
  const auto installer = CopyProbe(dir / "update package" / "setup.exe");
  for (const int code : {0, 3, 255}) {
    const SealedImage image = SealedImage::Take(installer);
    ASSERT_EQ(image.status(), SealedImage::Status::Ready);
    const std::string exit = "exit=" + std::to_string(code);
    // "exit=" makes the probe end with that code. The name argument is "unused", and the record
    // below shows what the parameters looked like on arrival.
    const ChildOutcome outcome = RunSealedImage(image, "unused", {"/S", exit, R"(/D=C:\Program Files\Varnix)"});
    EXPECT_TRUE(outcome.started) << code;
    EXPECT_EQ(outcome.exit_code, code);
    const std::vector<std::string> record = ReadRecord(installer);
    ASSERT_FALSE(record.empty());
    // Comparing the raw tail rather than the split arguments checks that the parameters were
    // joined by single spaces and not quoted.
    EXPECT_EQ(record[0], "/S " + exit + R"( /D=C:\Program Files\Varnix)") << "unquoted, spaces and all";
    // Removing the record each round makes the next ReadRecord wait for a fresh one instead of
    // returning the previous run's.
    std::filesystem::remove(testing::RecordOf(installer));
  }
}

TEST(RunSealedImageWin32, ReportsImagesThatCannotBeRun) {
  const ScratchDir dir;
  const SealedImage text = SealedImage::Take(dir.WriteFile("setup.exe", "not a program\r\n"));
  // The bytes can be taken and sealed; only running them must fail.
  ASSERT_EQ(text.status(), SealedImage::Status::Ready);
  const ChildOutcome outcome = RunSealedImage(text, "setup.exe", {"/S"});
  EXPECT_FALSE(outcome.started);
  EXPECT_FALSE(outcome.exit_code.has_value());
  // Taking a missing file and running it reports that nothing started.
  EXPECT_FALSE(RunSealedImage(SealedImage::Take(dir / "missing.exe"), "missing.exe", {}).started);
}

}  // namespace
}  // namespace varnix::platform
