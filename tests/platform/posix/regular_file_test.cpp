/*
 * Checks that OpenRegularFileForReading opens plain files and symbolic links to them. It must
 * refuse missing paths, directories, FIFOs and devices, whether they are reached directly or
 * through a link. Each case pairs a name in a scratch directory with the exact error text
 * expected, and an empty text means the open must succeed.
 */
#include "platform/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/scratch_dir.h"

namespace varnix::platform {
namespace {

TEST(PlatformRegularFile, OnlyRegularFilesOpenForReading) {
  const testing::ScratchDir dir;
  const auto file = dir.WriteFile("plain", "bytes");
  std::filesystem::create_symlink(file, dir / "link");
  std::filesystem::create_directory(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // must not block the open
  std::filesystem::create_symlink(dir / "fifo", dir / "fifo-link");
  std::filesystem::create_symlink("/dev/null", dir / "device-link");
  const std::pair<const char*, const char*> cases[] = {
      {"plain", ""},
      {"link", ""},
      {"missing", "No such file or directory"},
      {"directory", "not a regular file"},
      {"fifo", "not a regular file"},
      {"fifo-link", "not a regular file"},
      {"device-link", "not a regular file"},
  };
  for (const auto& [name, message] : cases) {
    std::string error;
    const UniqueFd fd = OpenRegularFileForReading(dir / name, error);
    EXPECT_EQ(error, message) << name;
    // A non-empty message marks a refusal, which must leave the descriptor at -1. Only successful
    // opens are read.
    if (*message != '\0') {
      EXPECT_EQ(fd.get(), -1) << name;
      continue;
    }
    char bytes[8] = {};
    // The file holds five bytes. The zeroed eight-byte buffer then still ends in a terminator for
    // the string comparison below.
    ASSERT_EQ(::read(fd.get(), bytes, sizeof(bytes)), 5) << name;
    EXPECT_EQ(std::string(bytes), "bytes");
  }
}

}  // namespace
}  // namespace varnix::platform
