/*
 * Checks that a SealedImage taken from a file pins it on Windows. While the image lives, the file
 * cannot be opened for writing, appended to, deleted, renamed or replaced, and its contents still
 * read back whole. Once the image is destroyed, the file can be deleted, and Take refuses a file
 * that another handle may already write.
 */
#include "platform/sealed_image.h"

#include <windows.h>

#include <fstream>

#include "platform/scratch_dir.h"
#include "platform/sealed_image_contents.h"

namespace varnix::platform {
namespace {

using varnix::testing::Contents;
using varnix::testing::ScratchDir;

TEST(SealedImageWin32, NobodyCanChangeTheFileWhileTheImageLives) {
  const ScratchDir dir;
  const std::filesystem::path file = dir.WriteFile("setup.exe", "original bytes");
  const std::filesystem::path other = dir.WriteFile("other.exe", "replacement");
  {
    const SealedImage image = SealedImage::Take(file);
    ASSERT_EQ(image.status(), SealedImage::Status::Ready);
    // Even when asking to share everything, the write open fails with a sharing violation, so the
    // image's own handle must deny write sharing.
    const HANDLE writer =
        ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(std::ofstream(file, std::ios::binary | std::ios::app).is_open());
    EXPECT_FALSE(::DeleteFileW(file.c_str()));
    EXPECT_FALSE(::MoveFileExW(file.c_str(), (dir / "moved.exe").c_str(), 0));
    // Replacing the file by moving another one over it is refused as well, not only changes
    // through the file's own name.
    EXPECT_FALSE(::MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Contents(image), "original bytes");
    EXPECT_EQ(Contents(image), "original bytes") << "reads do not depend on a file position";
  }
  EXPECT_TRUE(::DeleteFileW(file.c_str())) << "released with the image";
}

TEST(SealedImageWin32, AFileSomeoneMayWriteIsNotTaken) {
  const ScratchDir dir;
  const std::filesystem::path file = dir.WriteFile("setup.exe", "bytes");
  const HANDLE writer =
      ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // An existing writer makes Take fail as CannotOpen; once that writer is closed, the same path is
  // taken.
  EXPECT_EQ(SealedImage::Take(file).status(), SealedImage::Status::CannotOpen);
  ::CloseHandle(writer);
  EXPECT_EQ(SealedImage::Take(file).status(), SealedImage::Status::Ready);
}

}  // namespace
}  // namespace varnix::platform
