/*
 * Inspects the calling process's open descriptors through /proc/self/fd. The listing parses entry
 * names as decimal numbers, skips the listing's own descriptor and sorts the result.
 * HasOpenDescriptorFor compares files by device and inode number, so a match does not depend on
 * the path used to open the file.
 */
#include "platform/descriptors.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace varnix::platform {

std::vector<int> ListOpenDescriptors() {
  std::vector<int> descriptors;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return descriptors;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." fail the full-string parse; `own` is dropped because it closes with the listing
    // and would otherwise appear as a stale number.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    descriptors.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  std::sort(descriptors.begin(), descriptors.end());
  return descriptors;
}

bool HasOpenDescriptorFor(const std::filesystem::path& path) {
  struct stat file {};
  // stat follows links, so a link's target is compared; a path that cannot be stat'ed gives false.
  if (::stat(path.c_str(), &file) != 0) return false;
  return std::ranges::any_of(ListOpenDescriptors(), [&file](int fd) {
    struct stat open {};
    // A descriptor closed after the listing makes fstat fail and is simply not counted.
    return ::fstat(fd, &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino;
  });
}

}  // namespace varnix::platform
