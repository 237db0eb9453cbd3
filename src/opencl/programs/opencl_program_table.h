// Registration of the application's program table. Each function registers its manifest once per
// process; a call after a failed first call tries again.
#pragma once

#include "kilnworks_export.h"

namespace varnix {

KILNWORKS_EXPORT void RegisterOpenClRawProcessorPrograms();  // "raw_processor"
KILNWORKS_EXPORT void RegisterOpenClGeometryPrograms();      // "opencl_geometry"
KILNWORKS_EXPORT void RegisterOpenClScopePrograms();         // "scope_analyzer"
KILNWORKS_EXPORT void RegisterOpenClFalderaPrograms();       // "raw_faldera"
KILNWORKS_EXPORT void RegisterOpenClGpuDagPrograms();        // "gpu_dag"

// Registers the five manifests on the first call, then hands every manifest not yet handed over to
// Kilnworks. Cheap and idempotent: every runtime entry point calls it first.
KILNWORKS_EXPORT void RegisterOpenClBackendPrograms();

}  // namespace varnix
