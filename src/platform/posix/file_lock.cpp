#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/system_error_text.h"

namespace varnix::platform {

ExclusiveFileLock ExclusiveFileLock::TryAcquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) return ExclusiveFileLock(Status::Failed, UniqueFd(), SystemErrorText(errno));
  // flock belongs to the open file description: closing our descriptor, or the end of this process,
  // releases it.
  int result = 0;
  do {
    result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return ExclusiveFileLock(Status::Held, std::move(fd), {});
  if (errno == EWOULDBLOCK) return ExclusiveFileLock(Status::Busy, UniqueFd(), {});
  return ExclusiveFileLock(Status::Failed, UniqueFd(), SystemErrorText(errno));
}

}  // namespace varnix::platform
