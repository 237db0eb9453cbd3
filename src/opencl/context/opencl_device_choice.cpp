/*
 * Builds a capability record for every OpenCL device of every platform and picks one device for
 * the process's context. EnumerateOpenClDeviceCandidates walks platforms and their devices and
 * fills each candidate through QueryOpenClDeviceCapabilities. ChooseOpenClDevice keeps the
 * candidates that are usable and pass any requested sharing test. It then narrows them to a
 * requested name, or to GPUs when no name is given, and ranks what is left by type, global memory
 * and compute units. Every failure throws through Fatal, and the no-match errors append
 * FormatOpenClDeviceListing so the message shows every device.
 */
#include "opencl/context/opencl_device_choice.h"

#include <algorithm>
#include <stdexcept>

#include "opencl/context/opencl_sharing.h"
#include "platform/environment.h"

namespace varnix::detail {
namespace {

// Every failure path in this file ends here, so callers always see a std::runtime_error with the
// "[FATAL] Devicore: " prefix; it never returns.
[[noreturn]] void Fatal(const std::string& what) { throw std::runtime_error("[FATAL] Devicore: " + what); }

// Two-call query: the first call gets the byte size, the second fills the buffer. The size
// includes the terminating null, so a name "abc" reports 4.
std::string QueryText(cl_device_id device, cl_device_info info) {
  size_t size = 0;
  if (clGetDeviceInfo(device, info, 0, nullptr, &size) != CL_SUCCESS) Fatal("failed to query string size.");
  std::string value(size, '\0');
  // A reported size of zero skips the second call and leaves an empty string.
  if (size > 0 && clGetDeviceInfo(device, info, size, value.data(), nullptr) != CL_SUCCESS) {
    Fatal("failed to query string value.");
  }
  // Drops the runtime's terminating null, so "abc" ends with size 3 rather than 4.
  if (!value.empty() && value.back() == '\0') value.pop_back();
  return value;
}

// sizeof(T) is passed as the buffer size, so T must match the runtime's type for `info`.
template <typename T>
T QueryValue(cl_device_id device, cl_device_info info) {
  T value{};
  if (clGetDeviceInfo(device, info, sizeof(value), &value, nullptr) != CL_SUCCESS) Fatal("clGetDeviceInfo failed.");
  return value;
}

// device_type is a bit mask, so the highest-ranked bit decides: GPU|ACCELERATOR ranks 3, and a
// mask with none of the three bits ranks 0.
int TypeRank(uint64_t device_type) {
  if (device_type & CL_DEVICE_TYPE_GPU) return 3;
  if (device_type & CL_DEVICE_TYPE_ACCELERATOR) return 2;
  if (device_type & CL_DEVICE_TYPE_CPU) return 1;
  return 0;
}

// Strict ordering: candidates equal in rank, global memory and compute units compare false both
// ways, which lets Best keep the earlier one.
bool IsBetter(const OpenClDeviceCapabilities& a, const OpenClDeviceCapabilities& b) {
  const int rank_a = TypeRank(a.device_type);
  const int rank_b = TypeRank(b.device_type);
  if (rank_a != rank_b) return rank_a > rank_b;
  if (a.global_mem_size != b.global_mem_size) return a.global_mem_size > b.global_mem_size;
  return a.max_compute_units > b.max_compute_units;
}

// `list` must be non-empty. Only a strictly better candidate replaces the current best, so among
// equals the first in list order wins. Example: two GPUs with 8 GiB each and 20 versus 40 compute
// units pick the second; with 40 units each, the first stays.
const OpenClDeviceCandidate& Best(const std::vector<const OpenClDeviceCandidate*>& list) {
  const OpenClDeviceCandidate* best = list.front();
  for (const OpenClDeviceCandidate* candidate : list) {
    if (IsBetter(candidate->capabilities, best->capabilities)) best = candidate;
  }
  return *best;
}

// Per-byte ASCII lower-casing, independent of the process locale.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A non-empty option wins. An unset or empty option falls back to VARNIX_OPENCL_DEVICE, and an
// unset variable yields "", which means no name was requested.
std::string RequestedDeviceName(const OpenClInitializationOptions& options) {
  if (options.preferred_device && !options.preferred_device->empty()) return *options.preferred_device;
  return platform::GetEnv("VARNIX_OPENCL_DEVICE").value_or("");
}

// Tests run in order: available with a compiler, then D3D11 sharing only when a D3D11 device was
// given, then OpenGL sharing, which passes when neither GL handle was given.
bool Qualifies(const OpenClDeviceCandidate& candidate, const OpenClInitializationOptions& options) {
  if (!candidate.usable()) return false;
  if (options.d3d11_device != nullptr &&
      !DeviceSupportsD3D11Sharing(candidate.platform, candidate.device, options.d3d11_device)) {
    return false;
  }
  return DeviceSupportsGLSharing(candidate.platform, candidate.device, options.gl_context, options.gl_device_context);
}

}  // namespace

// The first failing query throws, so a returned record always has every field filled.
OpenClDeviceCapabilities QueryOpenClDeviceCapabilities(cl_device_id device) {
  OpenClDeviceCapabilities caps;
  caps.name = QueryText(device, CL_DEVICE_NAME);
  caps.vendor = QueryText(device, CL_DEVICE_VENDOR);
  caps.driver_version = QueryText(device, CL_DRIVER_VERSION);
  caps.device_version = QueryText(device, CL_DEVICE_VERSION);
  caps.opencl_c_version = QueryText(device, CL_DEVICE_OPENCL_C_VERSION);
  caps.extensions = QueryText(device, CL_DEVICE_EXTENSIONS);
  caps.device_type = QueryValue<cl_device_type>(device, CL_DEVICE_TYPE);
  caps.max_compute_units = QueryValue<cl_uint>(device, CL_DEVICE_MAX_COMPUTE_UNITS);
  caps.max_clock_frequency_mhz = QueryValue<cl_uint>(device, CL_DEVICE_MAX_CLOCK_FREQUENCY);
  caps.global_mem_size = QueryValue<cl_ulong>(device, CL_DEVICE_GLOBAL_MEM_SIZE);
  caps.max_mem_alloc_size = QueryValue<cl_ulong>(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE);
  caps.local_mem_size = QueryValue<cl_ulong>(device, CL_DEVICE_LOCAL_MEM_SIZE);
  caps.max_work_group_size = QueryValue<size_t>(device, CL_DEVICE_MAX_WORK_GROUP_SIZE);
  caps.max_work_item_dimensions = QueryValue<cl_uint>(device, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS);
  // The runtime writes one size per dimension, which may be more than the three we keep.
  std::vector<size_t> sizes(std::max<cl_uint>(caps.max_work_item_dimensions, 1));
  // The buffer holds at least one entry, so a device reporting zero dimensions still gets a valid
  // buffer.
  if (clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizes.size() * sizeof(size_t), sizes.data(), nullptr) !=
      CL_SUCCESS) {
    Fatal("failed to query work-item sizes.");
  }
  // Only the first three sizes are kept: 2 dimensions copy two and leave the third at 0; 5
  // dimensions copy three.
  const size_t kept = std::min<size_t>(caps.max_work_item_dimensions, 3);
  std::copy_n(sizes.begin(), kept, caps.max_work_item_sizes.begin());
  // cl_bool values are compared with 1 (CL_TRUE), so any other value reads as false.
  caps.image_support = QueryValue<cl_bool>(device, CL_DEVICE_IMAGE_SUPPORT) == 1;
  caps.available = QueryValue<cl_bool>(device, CL_DEVICE_AVAILABLE) == 1;
  caps.compiler_available = QueryValue<cl_bool>(device, CL_DEVICE_COMPILER_AVAILABLE) == 1;
  return caps;
}

std::vector<OpenClDeviceCandidate> EnumerateOpenClDeviceCandidates() {
  cl_uint platform_count = 0;
  // A failing count query and a count of zero end with the same fatal error.
  if (clGetPlatformIDs(0, nullptr, &platform_count) != CL_SUCCESS || platform_count == 0) {
    Fatal("no OpenCL platform is available.");
  }
  std::vector<cl_platform_id> platforms(platform_count);
  if (clGetPlatformIDs(platform_count, platforms.data(), nullptr) != CL_SUCCESS) {
    Fatal("failed to enumerate OpenCL platforms.");
  }
  std::vector<OpenClDeviceCandidate> candidates;
  for (cl_platform_id platform : platforms) {
    cl_uint device_count = 0;
    const cl_int status = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &device_count);
    // A platform without devices is skipped, not fatal. CL_DEVICE_NOT_FOUND is tested before the
    // success check so it is not treated as an error.
    if (status == CL_DEVICE_NOT_FOUND || device_count == 0) continue;
    if (status != CL_SUCCESS) Fatal("failed to enumerate platform devices.");
    std::vector<cl_device_id> devices(device_count);
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, device_count, devices.data(), nullptr) != CL_SUCCESS) {
      Fatal("failed to read platform devices.");
    }
    for (cl_device_id device : devices) {
      // Candidates keep platform order, then device order. Best's tie-break relies on this order.
      candidates.push_back({platform, device, QueryOpenClDeviceCapabilities(device)});
    }
  }
  // Platforms can exist while none of them has a device; that is fatal too.
  if (candidates.empty()) Fatal("no OpenCL device was found.");
  return candidates;
}

// Returns a reference into `candidates`, so the caller must keep that vector alive and unmodified
// while using it.
const OpenClDeviceCandidate& ChooseOpenClDevice(const std::vector<OpenClDeviceCandidate>& candidates,
                                                const OpenClInitializationOptions& options) {
  // Both lists point into `candidates`; gpus is the qualified subset whose type mask has the GPU
  // bit.
  std::vector<const OpenClDeviceCandidate*> qualified;
  std::vector<const OpenClDeviceCandidate*> gpus;
  for (const OpenClDeviceCandidate& candidate : candidates) {
    if (!Qualifies(candidate, options)) continue;
    qualified.push_back(&candidate);
    if (candidate.capabilities.device_type & CL_DEVICE_TYPE_GPU) gpus.push_back(&candidate);
  }
  if (qualified.empty()) {
    // The message names the sharing that was asked for; OpenGL is reported first when both were
    // requested, and the generic message covers the no-sharing case.
    if (options.gl_context != nullptr || options.gl_device_context != nullptr) {
      Fatal("no usable OpenCL device supports OpenGL sharing.");
    }
    if (options.d3d11_device != nullptr) Fatal("no usable OpenCL device supports D3D11 sharing.");
    Fatal("OpenCL devices exist, but none are usable.");
  }
  const std::string requested = RequestedDeviceName(options);
  if (!requested.empty()) {
    // Matching is a case-insensitive substring test on "vendor name". Example: a request "MODEL"
    // becomes "model" and matches vendor "Example Vendor" with name "Model X", labelled "example
    // vendor model x".
    const std::string needle = Lower(requested);
    std::vector<const OpenClDeviceCandidate*> matches;
    for (const OpenClDeviceCandidate* candidate : qualified) {
      const std::string label = Lower(candidate->capabilities.vendor + " " + candidate->capabilities.name);
      if (label.find(needle) != std::string::npos) matches.push_back(candidate);
    }
    // The listing is built from all candidates, not only qualified ones, so unusable devices
    // appear marked.
    if (matches.empty()) {
      Fatal("preferred OpenCL device '" + requested +
            "' was not found among usable devices. Available devices:" + FormatOpenClDeviceListing(candidates));
    }
    // Named matches are not limited to GPUs; Best ranks them with type first, so a matching GPU
    // beats a matching CPU.
    return Best(matches);
  }
  // Without a requested name only GPUs are eligible; a qualified CPU or accelerator is never
  // chosen automatically.
  if (gpus.empty()) {
    Fatal("no usable OpenCL GPU device was found. Available devices:" + FormatOpenClDeviceListing(candidates));
  }
  // Every entry here ranks 3, so global memory decides first and compute units break its ties.
  return Best(gpus);
}

// Lists every candidate, including unusable ones, each on its own indented line.
std::string FormatOpenClDeviceListing(const std::vector<OpenClDeviceCandidate>& candidates) {
  std::string listing;
  for (const OpenClDeviceCandidate& candidate : candidates) {
    listing += "\n  - " + candidate.capabilities.vendor + " " + candidate.capabilities.name;
    if (!candidate.usable()) listing += " (unusable)";
  }
  return listing;
}

}  // namespace varnix::detail
