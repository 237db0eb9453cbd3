/*
 * Makes a sealed in-memory copy of a file and reads it back. Take opens the file as a regular file
 * and creates a memfd that allows sealing. It copies the file into the memfd in 1 MiB chunks, then
 * seals it against writes, resizing and any change to the seals. ReadAll reads with pread from
 * offset 0. It never uses or moves the descriptor's file offset, so it can run any number of
 * times. The read and write helpers retry calls interrupted by signals.
 */
#include "platform/sealed_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/regular_file.h"

namespace varnix::platform {
namespace {

// 1 MiB, the buffer size used both for copying in and for reading back.
constexpr size_t kChunkSize = 1 << 20;

// memfd_create's MFD_EXEC (Linux 6.3+): asks for an executable memfd explicitly, so systems that
// default to non-executable memfds still let the copy run. Older kernels reject the flag.
constexpr unsigned kMemfdExec = 0x0010U;

int CreateSealableMemoryFile() {
  constexpr unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  const int fd = ::memfd_create("update-package", kFlags | kMemfdExec);
  // Only EINVAL, an unknown flag, leads to a retry without kMemfdExec. Any other failure returns
  // -1 as it is.
  if (fd >= 0 || errno != EINVAL) return fd;
  return ::memfd_create("update-package", kFlags);
}

ssize_t ReadRetrying(int fd, char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    // Returns the byte count, 0 at end of file, or -1 for any error other than EINTR.
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write moves past what was written and loops. Example: 1 MiB with 600 KiB written
    // leaves 448 KiB for the next write.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyAll(int from, int to) {
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    const ssize_t n = ReadRetrying(from, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteFully(to, buffer.data(), static_cast<size_t>(n))) return false;
  }
}

}  // namespace

SealedImage SealedImage::Take(const std::filesystem::path& file) {
  std::string open_error;
  const UniqueFd source = OpenRegularFileForReading(file, open_error);
  if (source.get() < 0) return SealedImage(Status::CannotOpen, UniqueFd());

  UniqueFd copy(CreateSealableMemoryFile());
  // Failing to create or fill the memfd gives CannotCopy. The partly written memfd is closed as
  // copy goes out of scope.
  if (copy.get() < 0 || !CopyAll(source.get(), copy.get())) return SealedImage(Status::CannotCopy, UniqueFd());
  // F_SEAL_SEAL stops any further change to the set of seals. After this the bytes and the size
  // are fixed for every holder of the memfd.
  constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (::fcntl(copy.get(), F_ADD_SEALS, kSeals) != 0) return SealedImage(Status::CannotCopy, UniqueFd());
  return SealedImage(Status::Ready, std::move(copy));
}

bool SealedImage::ReadAll(const std::function<void(const char* data, size_t size)>& consume) const {
  if (status_ != Status::Ready) return false;
  std::vector<char> buffer(kChunkSize);
  off_t offset = 0;
  for (;;) {
    // An explicit offset makes every call start from byte 0, whatever any earlier read did.
    const ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // The same buffer is reused for every chunk, so the data is valid only during each call to
    // consume.
    consume(buffer.data(), static_cast<size_t>(n));
    offset += n;
  }
}

}  // namespace varnix::platform
