#include "platform/descriptors.h"

#include <cstdint>

#include "platform/win32/handle_table.h"
#include "platform/win32/unique_handle.h"

namespace varnix::platform {

std::vector<int> ListOpenDescriptors() {
  std::vector<int> values;
  for (const HANDLE handle : win32::OpenHandles())
    values.push_back(static_cast<int>(reinterpret_cast<intptr_t>(handle)));
  return values;
}

bool HasOpenDescriptorFor(const std::filesystem::path& path) {
  // Asking each handle for its file could block on a pipe another thread is reading; a sharing
  // violation says the same without touching other handles.
  const win32::UniqueHandle probe(
      ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return !probe && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace varnix::platform
