// Exclusive file locks that the system drops with their holder.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "platform/unique_fd.h"

namespace varnix::platform {

// An exclusive lock on a file, held by this process until the object goes. The system drops it when
// the process ends, however that happens, and started programs do not inherit it.
// POSIX: flock on the open file. Windows: LockFileEx on one byte of a non-inheritable handle, a
// mandatory lock: nobody can read or write that byte meanwhile (the lock file holds no content).
class ExclusiveFileLock {
 public:
  enum class Status {
    Held,    // this process holds the lock
    Busy,    // another holder has it
    Failed,  // the file could not be created, opened or locked; see error()
  };

  // Creates the file when it is missing (a link in its place is refused) and takes the lock if nobody
  // holds it; never waits.
  static ExclusiveFileLock TryAcquire(const std::filesystem::path& path);

  Status status() const { return status_; }
  const std::string& error() const { return error_; }

 private:
  ExclusiveFileLock(Status status, UniqueFd fd, std::string error)
      : status_(status), fd_(std::move(fd)), error_(std::move(error)) {}

  Status status_;
  UniqueFd fd_;
  std::string error_;
};

}  // namespace varnix::platform
