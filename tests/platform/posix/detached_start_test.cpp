/*
 * Checks on POSIX that StartDetached runs a program whose parent is not the caller, passes its
 * arguments intact, and reports failure for paths that cannot be executed. The started script
 * records its parent's id and its arguments in a scratch file. The test polls for that file
 * because nothing waits for the program to finish.
 */
#include "platform/detached_start.h"

#include <unistd.h>

#include "platform/scratch_dir.h"

namespace varnix::platform {
namespace {

using varnix::testing::ReadFile;
using varnix::testing::ScratchDir;
using varnix::testing::ShellQuote;
using varnix::testing::WaitForFile;

TEST(StartDetachedTest, StartsTheProgramOutsideTheCallersFamily) {
  const ScratchDir dir;
  // The record is written to a temporary name and renamed, so a reader never sees half of it.
  const std::string record = ShellQuote((dir / "record").string());
  const std::filesystem::path program = dir.WriteScript(
      "program", "printf '%s\\n' \"$PPID\" \"$@\" > " + record + ".tmp\nmv " + record + ".tmp " + record + "\n");
  ASSERT_TRUE(StartDetached(program, {"first", "with space"}));
  ASSERT_TRUE(WaitForFile(dir / "record"));
  const std::string text = ReadFile(dir / "record");
  const size_t first_line_end = text.find('\n');
  // Only the first line, the script's $PPID, is compared with this process's id.
  EXPECT_NE(text.substr(0, first_line_end), std::to_string(::getpid())) << "started as our child";
  EXPECT_EQ(text.substr(first_line_end + 1), "first\nwith space\n");
}

TEST(StartDetachedTest, FailsForWhatCannotBeExecuted) {
  const ScratchDir dir;
  dir.WriteFile("not-executable", "#!/bin/sh\nexit 0\n");
  std::filesystem::create_directory(dir / "directory");
  for (const std::filesystem::path& program :
       {dir / "missing", dir / "not-executable", dir / "directory", std::filesystem::path()}) {
    EXPECT_FALSE(StartDetached(program, {})) << program;
  }
}

}  // namespace
}  // namespace varnix::platform
