// Device enumeration and the fixed device preference of the process's OpenCL context.
#pragma once

#include <CL/cl.h>

#include <string>
#include <vector>

#include "devicore_export.h"
#include "opencl/context/opencl_device_capabilities.h"
#include "opencl/context/opencl_initialization_options.h"

namespace varnix::detail {

struct OpenClDeviceCandidate {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  OpenClDeviceCapabilities capabilities;

  bool usable() const { return capabilities.available && capabilities.compiler_available; }
};

// Every device of every platform, in the runtime's order. Throws "[FATAL] Devicore: ..." on any failure.
DEVICORE_EXPORT std::vector<OpenClDeviceCandidate> EnumerateOpenClDeviceCandidates();

// Reads the full capability record of one device; throws on the first failing query.
DEVICORE_EXPORT OpenClDeviceCapabilities QueryOpenClDeviceCapabilities(cl_device_id device);

// Picks the device for `options` (sharing tests, requested name, GPU preference, then memory and compute
// units; the earliest of equals). Throws "[FATAL] Devicore: ..." with the device listing when none fits.
DEVICORE_EXPORT const OpenClDeviceCandidate& ChooseOpenClDevice(const std::vector<OpenClDeviceCandidate>& candidates,
                                                                const OpenClInitializationOptions& options);

// "\n  - <vendor> <name>[ (unusable)]" for every candidate.
DEVICORE_EXPORT std::string FormatOpenClDeviceListing(const std::vector<OpenClDeviceCandidate>& candidates);

}  // namespace varnix::detail
