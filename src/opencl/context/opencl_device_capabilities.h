// What the runtime knows of one OpenCL device, as read from clGetDeviceInfo.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devicore_export.h"

namespace varnix {

struct DEVICORE_EXPORT OpenClDeviceCapabilities {
  std::string name;
  std::string vendor;
  std::string driver_version;
  std::string device_version;
  std::string opencl_c_version;
  std::string extensions;
  uint64_t device_type = 0;
  uint32_t max_compute_units = 0;
  uint32_t max_clock_frequency_mhz = 0;
  uint64_t global_mem_size = 0;
  uint64_t max_mem_alloc_size = 0;
  uint64_t local_mem_size = 0;
  size_t max_work_group_size = 0;
  uint32_t max_work_item_dimensions = 0;
  std::array<size_t, 3> max_work_item_sizes{};
  bool image_support = false;
  bool available = false;
  bool compiler_available = false;

  // True when `name` is one whole space-delimited token of `extensions`.
  bool SupportsExtension(std::string_view name) const;
};

}  // namespace varnix
