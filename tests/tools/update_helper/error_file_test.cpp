/*
 * Checks where the install error file goes and how it is written. It lies beside the package,
 * resolved against the working directory when the package path is relative, or in TMPDIR when no
 * package is given. Each write swaps in the whole new text, and a write that cannot happen fails
 * quietly.
 */
#include "tools/update_helper/error_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/scratch_dir.h"

namespace varnix::update_helper {
namespace {

using varnix::testing::ReadFile;
using varnix::testing::ScratchDir;

TEST(ErrorFileTest, LiesBesideThePackageOrInTheTemporaryDirectory) {
  const ScratchDir dir;
  EXPECT_EQ(ErrorFilePath((dir / "downloads/update.exe").string()), dir / "downloads/install-error.txt");
  EXPECT_EQ(ErrorFilePath("relative/update.exe"), std::filesystem::current_path() / "relative/install-error.txt");
  EXPECT_EQ(ErrorFilePath("update.exe"), std::filesystem::current_path() / "install-error.txt");

  const char* saved = ::getenv("TMPDIR");
  // The getenv text is copied before setenv, which may replace it, and TMPDIR is restored
  // afterwards because the environment is shared by every later test in the process.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(ErrorFilePath(""), dir / "install-error.txt");
  if (saved != nullptr) {
    ::setenv("TMPDIR", previous.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(ErrorFileTest, EachWriteReplacesTheWholeFile) {
  const ScratchDir dir;
  const std::filesystem::path file = dir / "install-error.txt";
  WriteErrorFile(file, "A much longer first message that must not survive.");
  WriteErrorFile(file, "Second.");
  // WriteErrorFile adds a trailing newline, and the shorter second text leaves no tail of the
  // longer first one.
  EXPECT_EQ(ReadFile(file), "Second.\n");
  // Replaced by renaming a finished temporary file: nothing else is left in the directory.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1U);
}

TEST(ErrorFileTest, AFailureToWriteIsIgnored) {
  const ScratchDir dir;
  WriteErrorFile(dir / "missing-dir/install-error.txt", "lost");
  // The write neither creates the missing parent directory nor stops the test.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-dir"));
}

}  // namespace
}  // namespace varnix::update_helper
