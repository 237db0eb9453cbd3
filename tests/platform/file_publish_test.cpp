/*
 * Tests `PublishFile` and `CheckCanPublish`: a new file gets ordinary permissions, an existing
 * file is replaced only when allowed, and a failure leaves no stray files. The check must fail in
 * the same places publishing would, without creating or changing the destination. `FilesIn` counts
 * directory entries so that any temporary file left over would show up. The last test passes a
 * non-ASCII name through publishing, reading and locking.
 */
#include "platform/file_publish.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <string_view>
#include <system_error>

#include "platform/file_lock.h"
#include "platform/regular_file.h"
#include "platform/scratch_dir.h"

namespace varnix::platform {
namespace {

using varnix::testing::ReadFile;
using varnix::testing::ScratchDir;

// A view over the string's bytes without a copy; it is valid only while the text lives, which
// holds for the literals passed here.
std::span<const unsigned char> Bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Counts files and folders directly inside `dir`, without recursing.
int FilesIn(const std::filesystem::path& dir) {
  return static_cast<int>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

TEST(FilePublishTest, PublishesNewFilesAsOrdinaryFiles) {
  ScratchDir dir;
  PublishFile(dir / "a.bin", Bytes("content"), false);
  EXPECT_EQ(ReadFile(dir / "a.bin"), "content");
#ifndef _WIN32  // Windows files take the directory's permissions
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a.bin").c_str(), &info), 0);
  // The umask can only be read by setting it, so the next line puts the old value back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A new file should have mode 0666 minus the umask, like a plainly created file; for example,
  // umask 022 gives 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
#endif
  EXPECT_EQ(FilesIn(dir.path()), 1);
}

TEST(FilePublishTest, ReplacesOnlyWhenAllowed) {
  ScratchDir dir;
  const std::filesystem::path path = dir.WriteFile("a.bin", "old");
  // Without permission to replace, an existing file throws `FileExistsError` and keeps its old
  // content.
  EXPECT_THROW(PublishFile(path, Bytes("new"), false), FileExistsError);
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(FilesIn(dir.path()), 1);
  PublishFile(path, Bytes("new"), true);
  EXPECT_EQ(ReadFile(path), "new");
  // Replacing leaves one entry, so no temporary file remains.
  EXPECT_EQ(FilesIn(dir.path()), 1);
}

TEST(FilePublishTest, LeavesNothingBehindWhenItCannotPublish) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "sub/inner");
  const std::filesystem::path file = dir.WriteFile("plain", "x");
  // No directory to write in; a directory (not empty) in the way of the rename.
  for (const std::filesystem::path& path : {dir / "missing/a.bin", file / "a.bin", dir / "sub"}) {
    // The three cases are a missing parent folder, a parent that is a regular file, and a
    // non-empty folder in place of the destination; each must throw.
    EXPECT_THROW(PublishFile(path, Bytes("data"), true), std::system_error) << path;
  }
  // Only `sub` and `plain` remain, and `sub` still holds only `inner`, so the failures left
  // nothing behind.
  EXPECT_EQ(FilesIn(dir.path()), 2);
  EXPECT_EQ(FilesIn(dir / "sub"), 1);
}

// The check creates and removes the temporary file: it fails where publishing would, leaves nothing,
// and neither creates nor touches the destination.
TEST(FilePublishTest, ChecksTheDestinationTakesAFileAndLeavesNothing) {
  ScratchDir dir;
  const std::filesystem::path existing = dir.WriteFile("a.bin", "old");
  // An existing destination and a new one both pass the check; the existing file keeps its content
  // and no new file appears.
  CheckCanPublish(existing);
  CheckCanPublish(dir / "b.bin");
  EXPECT_EQ(ReadFile(existing), "old");
  EXPECT_EQ(FilesIn(dir.path()), 1);
  for (const std::filesystem::path& path : {dir / "missing/a.bin", existing / "a.bin"}) {
    // The check throws for a missing parent and for a parent that is a regular file, as publishing
    // would.
    EXPECT_THROW(CheckCanPublish(path), std::system_error) << path;
  }
  EXPECT_EQ(FilesIn(dir.path()), 1);
}

TEST(FilePublishTest, NonAsciiNamesWorkThroughTheLayer) {
  ScratchDir dir;
  const std::u8string name = u8"r\u00e9sum\u00e9 \u2713.bin";
  PublishFile(dir.path() / name, Bytes("content"), false);
  const auto only = std::filesystem::directory_iterator(dir.path())->path();
  // Comparing the UTF-8 forms checks that the name on disk matches the one that was given.
  EXPECT_TRUE(only.filename().u8string() == name);
  std::string error;
  const UniqueFd fd = OpenRegularFileForReading(dir.path() / name, error);
  EXPECT_GE(fd.get(), 0) << error;
  // A lock file with the same non-ASCII name plus `.lock` can also be taken.
  EXPECT_EQ(ExclusiveFileLock::TryAcquire(dir.path() / (name + u8".lock")).status(), ExclusiveFileLock::Status::Held);
}

}  // namespace
}  // namespace varnix::platform
