#include "platform/sealed_image.h"

#include <io.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/win32/regular_file_handle.h"

namespace varnix::platform {
namespace {

constexpr DWORD kChunkSize = 1 << 20;

}  // namespace

SealedImage SealedImage::Take(const std::filesystem::path& file) {
  // Windows enforces share modes: sharing reading only, the open fails while anyone may write the
  // file, and afterwards nobody can open it to write, resize, rename or delete it until we close it.
  // So the file itself is the sealed image, and it can be run by its path.
  std::string error;
  win32::UniqueHandle handle = win32::OpenRegularFileHandle(file, FILE_SHARE_READ, error);
  if (!handle) return SealedImage(Status::CannotOpen, UniqueFd());
  const int fd = win32::AdoptAsDescriptor(std::move(handle), error);
  if (fd < 0) return SealedImage(Status::CannotCopy, UniqueFd());
  return SealedImage(Status::Ready, UniqueFd(fd));
}

bool SealedImage::ReadAll(const std::function<void(const char* data, size_t size)>& consume) const {
  if (status_ != Status::Ready) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_.get()));
  std::vector<char> buffer(kChunkSize);
  uint64_t offset = 0;
  for (;;) {
    // An explicit offset for every read, like pread: reads do not depend on a file position.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!::ReadFile(handle, buffer.data(), kChunkSize, &n, &at)) return ::GetLastError() == ERROR_HANDLE_EOF;
    if (n == 0) return true;
    consume(buffer.data(), n);
    offset += n;
  }
}

}  // namespace varnix::platform
