/*
 * Tests `ExclusiveFileLock::TryAcquire`: a second holder gets Busy while the first is alive, the
 * lock file stays behind after release, and a missing folder or a symbolic link where the lock
 * file should be gives Failed. The expected error texts are built once from the platform's own
 * error codes through `SystemErrorText`, so the comparisons are exact on both Windows and POSIX.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include "platform/scratch_dir.h"
#include "platform/system_error_text.h"

namespace varnix::platform {
namespace {

#ifdef _WIN32
// The Windows codes expected for a link in the lock's place and for a missing folder.
const std::string kLinkRefused = SystemErrorText(ERROR_CANT_RESOLVE_FILENAME);
const std::string kNoDirectory = SystemErrorText(ERROR_PATH_NOT_FOUND);
#else
// The POSIX codes expected for the same two cases.
const std::string kLinkRefused = SystemErrorText(ELOOP);
const std::string kNoDirectory = SystemErrorText(ENOENT);
#endif

TEST(PlatformFileLock, ExclusiveLockHasOneHolderAtATime) {
  const testing::ScratchDir dir;
  const auto path = dir / "name.start.lock";
  {
    const ExclusiveFileLock first = ExclusiveFileLock::TryAcquire(path);
    // The error text is printed only if the first acquire unexpectedly fails.
    EXPECT_EQ(first.status(), ExclusiveFileLock::Status::Held) << first.error();
    // A second open of the file is a second holder, even in the same process.
    EXPECT_EQ(ExclusiveFileLock::TryAcquire(path).status(), ExclusiveFileLock::Status::Busy);
  }
  // The file stays; nobody holds it any more.
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  // After the first lock is released, the leftover file can be locked again.
  EXPECT_EQ(ExclusiveFileLock::TryAcquire(path).status(), ExclusiveFileLock::Status::Held);

  const ExclusiveFileLock missing_dir = ExclusiveFileLock::TryAcquire(dir / "no-dir" / "x.lock");
  EXPECT_EQ(missing_dir.status(), ExclusiveFileLock::Status::Failed);
  // The missing folder is not created; the error is the platform's not-found text.
  EXPECT_EQ(missing_dir.error(), kNoDirectory);
}

TEST(PlatformFileLock, ALinkInTheLocksPlaceIsRefused) {
  const testing::ScratchDir dir;
  std::error_code error;
  // The link points at a name that does not exist, so any file there could only have been created
  // through the link.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.lock", error);
  // Where links cannot be created, the test is skipped instead of failing.
  if (error) GTEST_SKIP() << "no symbolic links here (Wine 8 has none): " << error.message();
  const ExclusiveFileLock linked = ExclusiveFileLock::TryAcquire(dir / "link.lock");
  EXPECT_EQ(linked.status(), ExclusiveFileLock::Status::Failed);
  EXPECT_EQ(linked.error(), kLinkRefused);
  // The target is still missing, so the link was not followed to create a file.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace varnix::platform
