/*
 * Publishes a file atomically on Linux. TemporaryFile creates a hidden file beside the destination
 * and removes it when it goes out of scope, unless it was published. PublishFile sets the file's
 * mode, writes all bytes, fsyncs, closes it and renames it onto the destination with renameat2.
 * Because the temporary file is in the same directory, the rename stays on one filesystem; any
 * error throws and leaves the destination untouched.
 */
#include "platform/file_publish.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/unique_fd.h"

namespace varnix::platform {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Removes the temporary file unless it was published.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& destination) {
    // A bare file name has no parent, so the current directory is used, the same directory the
    // rename will target.
    const std::filesystem::path directory = destination.has_parent_path() ? destination.parent_path() : ".";
    std::string name = ".";
    name += destination.filename().string();
    // For out/a.jpg the template is out/.a.jpg.XXXXXX, where mkstemp replaces the X's with a
    // unique suffix.
    name += ".XXXXXX";
    path_ = (directory / name).string();
    fd_.reset(::mkstemp(path_.data()));
    if (fd_.get() < 0) {
      // errno is saved and restored so that ThrowErrno reports mkstemp's error.
      const int error = errno;
      path_.clear();
      errno = error;
      ThrowErrno("cannot create a file in", directory);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // The descriptor is closed before the file is unlinked; a cleared path means there is nothing to
  // remove.
  ~TemporaryFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void Close() {
    // release() hands the descriptor over first, so it is closed once even if close fails, and
    // UniqueFd will not close it again.
    if (::close(fd_.release()) != 0) ThrowErrno("cannot close", path_);
  }
  void Published() { path_.clear(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace

// Constructing and immediately destroying the probe creates the temporary file and unlinks it
// again.
void CheckCanPublish(const std::filesystem::path& destination) { TemporaryFile probe(destination); }

void PublishFile(const std::filesystem::path& destination, std::span<const unsigned char> bytes, bool replace) {
  TemporaryFile temporary(destination);
  // mkstemp creates the file readable by its owner only; a published picture is an ordinary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 the file becomes 0644.
  if (::fchmod(temporary.fd(), 0666 & ~mask) != 0) ThrowErrno("cannot set the mode of", temporary.path());
  // write may write fewer bytes than asked or be interrupted, so the loop continues from `written`
  // and retries on EINTR.
  for (size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(temporary.fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno("cannot write", temporary.path());
    written += static_cast<size_t>(n);
  }
  // The data is flushed to disk before the rename, so the published name never points at content
  // that has not been written.
  if (::fsync(temporary.fd()) != 0) ThrowErrno("cannot flush", temporary.path());
  temporary.Close();
  // RENAME_NOREPLACE makes the existence check part of the rename itself, so it cannot race with
  // another writer; 0 replaces the destination.
  const int flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, destination.c_str(), flags) != 0) {
    // The temporary file's destructor still removes the unpublished file before the exception
    // leaves.
    if (errno == EEXIST) throw FileExistsError(destination.string() + " already exists");
    ThrowErrno("cannot rename onto", destination);
  }
  temporary.Published();
}

}  // namespace varnix::platform
