// Whether a device can share with the host's Direct3D 11 device or OpenGL context. The extension
// functions are fetched per platform through a replaceable lookup, so hosts without them can be modelled.
#pragma once

#include <CL/cl.h>

#include "devicore_export.h"

namespace varnix::detail {

// The D3D11 sharing constants of cl_d3d11.h, which cannot be included without the Windows SDK.
inline constexpr cl_uint kClD3D11DeviceKhr = 0x4019;
inline constexpr cl_uint kClPreferredDevicesForD3D11Khr = 0x401B;
inline constexpr cl_uint kClAllDevicesForD3D11Khr = 0x401C;
inline constexpr cl_context_properties kClContextD3D11DeviceKhr = 0x401D;

using ClGetDeviceIDsFromD3D11KhrFn = cl_int(CL_API_CALL*)(cl_platform_id platform, cl_uint source, void* d3d_object,
                                                          cl_uint device_set, cl_uint num_entries,
                                                          cl_device_id* devices, cl_uint* num_devices);

// Same contract as clGetExtensionFunctionAddressForPlatform.
using OpenClExtensionLookup = void* (*)(cl_platform_id platform, const char* function_name);

// Installs `lookup` (null: the OpenCL runtime's own) and returns the one in force before.
DEVICORE_EXPORT OpenClExtensionLookup SetOpenClExtensionLookup(OpenClExtensionLookup lookup);

// True when the platform's "clGetDeviceIDsFromD3D11KHR" lists `device` for `d3d11_device`.
DEVICORE_EXPORT bool DeviceSupportsD3D11Sharing(cl_platform_id platform, cl_device_id device, void* d3d11_device);

// With no GL context: true exactly when no device context is given either. Otherwise true when the
// platform's "clGetGLContextInfoKHR" lists `device` for the pair.
DEVICORE_EXPORT bool DeviceSupportsGLSharing(cl_platform_id platform, cl_device_id device, void* gl_context,
                                             void* gl_device_context);

}  // namespace varnix::detail
