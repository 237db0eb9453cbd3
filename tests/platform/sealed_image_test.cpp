#include "platform/sealed_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/scratch_dir.h"

namespace varnix::platform {
namespace {

using varnix::testing::ScratchDir;

std::string Contents(const SealedImage& image) {
  std::string bytes;
  EXPECT_TRUE(image.ReadAll([&bytes](const char* data, size_t size) { bytes.append(data, size); }));
  return bytes;
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

TEST(SealedImageTest, CopiesEveryByte) {
  const ScratchDir dir;
  // Empty, small, and spanning several read chunks with a partial last one.
  for (const size_t size : {size_t{0}, size_t{5}, size_t{(5 << 20) / 2 + 17}}) {
    const std::string bytes = Pattern(size);
    const SealedImage image = SealedImage::Take(dir.WriteFile("file", bytes));
    ASSERT_EQ(image.status(), SealedImage::Status::Ready) << size;
    EXPECT_EQ(Contents(image), bytes) << size;
    // Reading again gives the same bytes: reads do not depend on a file offset.
    EXPECT_EQ(Contents(image), bytes) << size;
  }
}

TEST(SealedImageTest, KeepsTheBytesWhenTheFileChangesAfterwards) {
  const ScratchDir dir;
  const std::filesystem::path file = dir.WriteFile("file", "original bytes");
  const SealedImage image = SealedImage::Take(file);
  dir.WriteFile("file", "changed");
  dir.WriteFile("other", "replacement");
  std::filesystem::rename(dir / "other", file);
  EXPECT_EQ(Contents(image), "original bytes");
}

TEST(SealedImageTest, CannotBeWrittenOrResized) {
  const ScratchDir dir;
  const SealedImage image = SealedImage::Take(dir.WriteFile("file", "sealed"));
  ASSERT_EQ(image.status(), SealedImage::Status::Ready);
  EXPECT_EQ(::pwrite(image.descriptor(), "x", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::ftruncate(image.descriptor(), 0), 0);
  EXPECT_NE(::ftruncate(image.descriptor(), 100), 0);
  // A new descriptor opened through the process's descriptor table cannot write either.
  const int reopened = ::open(("/proc/self/fd/" + std::to_string(image.descriptor())).c_str(), O_WRONLY | O_CLOEXEC);
  if (reopened >= 0) {
    EXPECT_EQ(::write(reopened, "x", 1), -1);
    ::close(reopened);
  }
  EXPECT_EQ(Contents(image), "sealed");
}

TEST(SealedImageTest, RefusesWhatIsNotAReadableRegularFile) {
  const ScratchDir dir;
  std::filesystem::create_directory(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // must not block the open
  for (const char* name : {"missing", "directory", "fifo"}) {
    const SealedImage image = SealedImage::Take(dir / name);
    EXPECT_EQ(image.status(), SealedImage::Status::CannotOpen) << name;
    EXPECT_EQ(image.descriptor(), -1) << name;
    EXPECT_FALSE(image.ReadAll([](const char*, size_t) {})) << name;
  }
}

}  // namespace
}  // namespace varnix::platform
