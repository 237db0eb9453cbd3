/*
 * Decides whether a device can share with the host's Direct3D 11 device or OpenGL context. It asks
 * the platform's sharing extension which devices go with the host object and checks whether the
 * device is among them. Extension entry points come from a process-wide atomic lookup that
 * defaults to the runtime's per-platform address query and can be replaced through
 * SetOpenClExtensionLookup. A missing entry point means no sharing.
 */
#include "opencl/context/opencl_sharing.h"

#include <CL/cl_gl.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace varnix::detail {
namespace {

void* RuntimeExtensionLookup(cl_platform_id platform, const char* function_name) {
  return clGetExtensionFunctionAddressForPlatform(platform, function_name);
}

// Atomic so that replacing the lookup and concurrent checks do not race; each check loads it once.
std::atomic<OpenClExtensionLookup> g_lookup{&RuntimeExtensionLookup};

bool Contains(const std::vector<cl_device_id>& devices, cl_device_id device) {
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

}  // namespace

// Null restores the runtime lookup; the previous one is returned so a caller can put it back.
OpenClExtensionLookup SetOpenClExtensionLookup(OpenClExtensionLookup lookup) {
  return g_lookup.exchange(lookup != nullptr ? lookup : &RuntimeExtensionLookup);
}

bool DeviceSupportsD3D11Sharing(cl_platform_id platform, cl_device_id device, void* d3d11_device) {
  const auto get_devices =
      reinterpret_cast<ClGetDeviceIDsFromD3D11KhrFn>(g_lookup.load()(platform, "clGetDeviceIDsFromD3D11KHR"));
  if (get_devices == nullptr) return false;
  // The preferred set is tried first. The first set that reports any device decides the answer, so
  // the all-devices set is consulted only when the preferred one fails its count or is empty.
  for (const cl_uint set : {kClPreferredDevicesForD3D11Khr, kClAllDevicesForD3D11Khr}) {
    cl_uint count = 0;
    if (get_devices(platform, kClD3D11DeviceKhr, d3d11_device, set, 0, nullptr, &count) != CL_SUCCESS || count == 0) {
      continue;
    }
    std::vector<cl_device_id> devices(count);
    // A failure while reading the list returns false without trying the next set.
    if (get_devices(platform, kClD3D11DeviceKhr, d3d11_device, set, count, devices.data(), nullptr) != CL_SUCCESS) {
      return false;
    }
    return Contains(devices, device);
  }
  return false;
}

bool DeviceSupportsGLSharing(cl_platform_id platform, cl_device_id device, void* gl_context, void* gl_device_context) {
  // No GL context means OpenGL sharing was not requested. That passes only if no device context
  // was given either; a device context alone fails.
  if (gl_context == nullptr) return gl_device_context == nullptr;
  if (gl_device_context == nullptr) return false;
  const auto get_info = reinterpret_cast<clGetGLContextInfoKHR_fn>(g_lookup.load()(platform, "clGetGLContextInfoKHR"));
  if (get_info == nullptr) return false;
  // Zero-terminated key/value pairs naming the platform, the GL context and the WGL device
  // context.
  const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM,
                                              reinterpret_cast<cl_context_properties>(platform),
                                              CL_GL_CONTEXT_KHR,
                                              reinterpret_cast<cl_context_properties>(gl_context),
                                              CL_WGL_HDC_KHR,
                                              reinterpret_cast<cl_context_properties>(gl_device_context),
                                              0};
  size_t bytes = 0;
  if (get_info(properties, CL_DEVICES_FOR_GL_CONTEXT_KHR, 0, nullptr, &bytes) != CL_SUCCESS) return false;
  // The query reports bytes: 16 bytes with 8-byte ids gives 2 devices.
  std::vector<cl_device_id> devices(bytes / sizeof(cl_device_id));
  if (devices.empty()) return false;
  if (get_info(properties, CL_DEVICES_FOR_GL_CONTEXT_KHR, devices.size() * sizeof(cl_device_id), devices.data(),
               nullptr) != CL_SUCCESS) {
    return false;
  }
  return Contains(devices, device);
}

}  // namespace varnix::detail
