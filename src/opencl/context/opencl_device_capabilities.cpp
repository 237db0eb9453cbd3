#include "opencl/context/opencl_device_capabilities.h"

namespace varnix {

bool OpenClDeviceCapabilities::SupportsExtension(std::string_view name) const {
  if (name.empty()) return false;
  const std::string_view text = extensions;
  // Every occurrence is checked: a listed extension may start with the requested name.
  for (size_t pos = text.find(name); pos != std::string_view::npos; pos = text.find(name, pos + 1)) {
    const size_t end = pos + name.size();
    const bool starts_token = pos == 0 || text[pos - 1] == ' ';
    const bool ends_token = end == text.size() || text[end] == ' ';
    if (starts_token && ends_token) return true;
  }
  return false;
}

}  // namespace varnix
