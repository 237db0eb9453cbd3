/*
 * Sequences start-up of the OpenCL runtime: every entry point first ensures the program table is
 * registered, then initialises Devicore and/or asks Kilnworks to build the required programs. The
 * Try variants wrap the same steps and turn any exception into false.
 */
#include "opencl/programs/opencl_runtime.h"

#include "opencl/context/devicore.h"
#include "opencl/programs/kilnworks.h"
#include "opencl/programs/opencl_program_table.h"

namespace varnix {

void InitializeOpenClRuntime(const OpenClInitializationOptions& options) {
  RegisterOpenClBackendPrograms();
  Devicore::Instance().Initialize(options);
}

void PrepareOpenClRuntime(const OpenClInitializationOptions& options) {
  RegisterOpenClBackendPrograms();
  Devicore::Instance().Initialize(options);
  // A repeat registration is cheap: both guards are done and every slot is already marked as
  // handed over.
  RegisterOpenClBackendPrograms();
  Kilnworks::Instance().WarmUpRequiredPrograms();
}

bool TryInitializeOpenClRuntime(const OpenClInitializationOptions& options) {
  try {
    InitializeOpenClRuntime(options);
    return true;
  } catch (...) {
    return false;
  }
}

bool TryPrepareOpenClRuntime(const OpenClInitializationOptions& options) {
  // Initialisation failure is reported before warm-up is attempted, so warm-up never runs without
  // a Devicore initialisation that returned.
  if (!TryInitializeOpenClRuntime(options)) return false;
  try {
    RegisterOpenClBackendPrograms();
    Kilnworks::Instance().WarmUpRequiredPrograms();
    return true;
  } catch (...) {
    return false;
  }
}

void WarmUpOpenClRuntime() {
  RegisterOpenClBackendPrograms();
  Kilnworks::Instance().WarmUpRequiredPrograms();
}

}  // namespace varnix
