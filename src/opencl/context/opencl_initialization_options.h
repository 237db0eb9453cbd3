// How the host asks for the process's OpenCL context: a device name and optional sharing handles.
#pragma once

#include <optional>
#include <string>

namespace varnix {

struct OpenClInitializationOptions {
  // Chosen by name when it has a non-empty value; otherwise VARNIX_OPENCL_DEVICE, then the automatic choice.
  std::optional<std::string> preferred_device;
  // The host's Direct3D 11 device; non-null asks for D3D11 sharing.
  void* d3d11_device = nullptr;
  // The host's OpenGL rendering context and its device context; both non-null ask for OpenGL sharing.
  void* gl_context = nullptr;
  void* gl_device_context = nullptr;
};

}  // namespace varnix
