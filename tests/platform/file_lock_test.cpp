#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "scratch_dir.h"

namespace varnix::platform {
namespace {

TEST(PlatformFileLock, ExclusiveLockHasOneHolderAtATime) {
  const testing::ScratchDir dir;
  const auto path = dir / "name.start.lock";
  {
    const ExclusiveFileLock first = ExclusiveFileLock::TryAcquire(path);
    EXPECT_EQ(first.status(), ExclusiveFileLock::Status::Held) << first.error();
    // A second open of the file is a second holder, even in the same process.
    EXPECT_EQ(ExclusiveFileLock::TryAcquire(path).status(), ExclusiveFileLock::Status::Busy);
  }
  // The file stays; nobody holds it any more.
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(ExclusiveFileLock::TryAcquire(path).status(), ExclusiveFileLock::Status::Held);

  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.lock");
  const ExclusiveFileLock linked = ExclusiveFileLock::TryAcquire(dir / "link.lock");
  EXPECT_EQ(linked.status(), ExclusiveFileLock::Status::Failed);
  EXPECT_EQ(linked.error(), "Too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  const ExclusiveFileLock missing_dir = ExclusiveFileLock::TryAcquire(dir / "no-dir" / "x.lock");
  EXPECT_EQ(missing_dir.status(), ExclusiveFileLock::Status::Failed);
  EXPECT_EQ(missing_dir.error(), "No such file or directory");
}

}  // namespace
}  // namespace varnix::platform
