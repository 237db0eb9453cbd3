#include "platform/sealed_image.h"

#include "platform/scratch_dir.h"
#include "platform/sealed_image_contents.h"

namespace varnix::platform {
namespace {

using varnix::testing::Contents;
using varnix::testing::ScratchDir;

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

TEST(SealedImageTest, RefusesWhatIsNotAReadableRegularFile) {
  const ScratchDir dir;
  std::filesystem::create_directory(dir / "directory");
  for (const char* name : {"missing", "directory"}) {
    const SealedImage image = SealedImage::Take(dir / name);
    EXPECT_EQ(image.status(), SealedImage::Status::CannotOpen) << name;
    EXPECT_EQ(image.descriptor(), -1) << name;
    EXPECT_FALSE(image.ReadAll([](const char*, size_t) {})) << name;
  }
}

}  // namespace
}  // namespace varnix::platform
