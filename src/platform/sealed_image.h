// A private, unchangeable copy of a file's bytes that can be read back and run. Checking a file and
// then running it by its path leaves a window in which another process can swap the file; checking
// and running the same sealed copy closes it.
// Windows makes no copy: the image is the file itself, held open sharing reading only. Taking it
// fails while anyone has the file open to write it, and while the image lives nobody can write,
// resize, rename or delete the file, so it can be run by its path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <utility>

#include "platform/unique_fd.h"

namespace varnix::platform {

class SealedImage {
 public:
  enum class Status {
    Ready,       // the copy holds every byte of the file and can no longer be changed by anyone
    CannotOpen,  // the file does not exist, is not a regular file or may not be read
    CannotCopy,  // reading the file or making the copy failed
  };

  // Copies the whole file into an unnamed in-memory file and seals it against writes and resizing
  // (Windows: opens and holds the file, see above).
  static SealedImage Take(const std::filesystem::path& file);

  Status status() const { return status_; }
  // Feeds the copy's bytes, from the first to the last, to `consume`. False on a read error or when
  // the image is not Ready.
  bool ReadAll(const std::function<void(const char* data, size_t size)>& consume) const;
  // Descriptor of the copy (-1 unless Ready); it stays owned by the image. Windows: a C runtime
  // descriptor over the held file.
  int descriptor() const { return fd_.get(); }

 private:
  SealedImage(Status status, UniqueFd fd) : status_(status), fd_(std::move(fd)) {}

  Status status_;
  UniqueFd fd_;
};

}  // namespace varnix::platform
