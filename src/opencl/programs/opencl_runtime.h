// Start-up of the OpenCL runtime: program registration, the context, and warm-up of the required programs.
#pragma once

#include "kilnworks_export.h"
#include "opencl/context/opencl_initialization_options.h"

namespace varnix {

// Registers the program table and initialises Devicore.
KILNWORKS_EXPORT void InitializeOpenClRuntime(const OpenClInitializationOptions& options);
// InitializeOpenClRuntime, then builds every required program.
KILNWORKS_EXPORT void PrepareOpenClRuntime(const OpenClInitializationOptions& options);
// The same without throwing: false on any failure (the message is dropped).
KILNWORKS_EXPORT bool TryInitializeOpenClRuntime(const OpenClInitializationOptions& options);
KILNWORKS_EXPORT bool TryPrepareOpenClRuntime(const OpenClInitializationOptions& options);
// Registers the program table and builds every required program on the existing context.
KILNWORKS_EXPORT void WarmUpOpenClRuntime();

}  // namespace varnix
