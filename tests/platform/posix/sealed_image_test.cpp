/*
 * Checks on Linux that a SealedImage holds a fixed copy of a file's bytes. Rewriting the source
 * path or renaming another file over it changes nothing in the image. Its descriptor refuses
 * writes and size changes, even through a second descriptor reopened via /proc. A FIFO is refused
 * as CannotOpen without the open blocking.
 */
#include "platform/sealed_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/scratch_dir.h"
#include "platform/sealed_image_contents.h"

namespace varnix::platform {
namespace {

using varnix::testing::Contents;
using varnix::testing::ScratchDir;

TEST(SealedImageTest, KeepsTheBytesWhenTheFileChangesAfterwards) {
  const ScratchDir dir;
  const std::filesystem::path file = dir.WriteFile("file", "original bytes");
  const SealedImage image = SealedImage::Take(file);
  dir.WriteFile("file", "changed");
  dir.WriteFile("other", "replacement");
  // Renaming replaces the directory entry itself, a different case from rewriting the file in
  // place above.
  std::filesystem::rename(dir / "other", file);
  EXPECT_EQ(Contents(image), "original bytes");
}

TEST(SealedImageTest, CannotBeWrittenOrResized) {
  const ScratchDir dir;
  const SealedImage image = SealedImage::Take(dir.WriteFile("file", "sealed"));
  ASSERT_EQ(image.status(), SealedImage::Status::Ready);
  EXPECT_EQ(::pwrite(image.descriptor(), "x", 1, 0), -1);
  // The failure must be EPERM, a refusal by permission, not another error such as a bad
  // descriptor.
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::ftruncate(image.descriptor(), 0), 0);
  // Neither shrinking to 0 nor growing to 100 bytes may succeed.
  EXPECT_NE(::ftruncate(image.descriptor(), 100), 0);
  // A new descriptor opened through the process's descriptor table cannot write either.
  const int reopened = ::open(("/proc/self/fd/" + std::to_string(image.descriptor())).c_str(), O_WRONLY | O_CLOEXEC);
  // If the reopen is refused there is nothing more to check; if it succeeds, writing through it
  // must still fail.
  if (reopened >= 0) {
    EXPECT_EQ(::write(reopened, "x", 1), -1);
    ::close(reopened);
  }
  EXPECT_EQ(Contents(image), "sealed");
}

TEST(SealedImageTest, RefusesAFifoWithoutBlocking) {
  const ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const SealedImage image = SealedImage::Take(dir / "fifo");
  EXPECT_EQ(image.status(), SealedImage::Status::CannotOpen);
  EXPECT_EQ(image.descriptor(), -1);
}

}  // namespace
}  // namespace varnix::platform
