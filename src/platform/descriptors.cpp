/*
 * Lists the calling process's descriptors by reading /proc/self/fd. Entries whose names do not
 * fully parse as decimal numbers, such as "." and "..", are skipped, as is the descriptor the
 * directory listing itself holds open. The numbers are returned sorted, and the list is empty when
 * the directory cannot be opened.
 */
#include "platform/descriptors.h"

#include <dirent.h>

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
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    descriptors.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  std::sort(descriptors.begin(), descriptors.end());
  return descriptors;
}

}  // namespace varnix::platform
