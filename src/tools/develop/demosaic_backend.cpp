/*
 * Creates the demosaic backend for a DemosaicBackendKind: CUDA or OpenCL, each returned as a new
 * owned object.
 */
#include "tools/develop/demosaic_backend.h"

#include <stdexcept>

#include "tools/develop/cuda_neural_demosaic.h"
#include "tools/develop/opencl_neural_demosaic.h"

namespace varnix::develop {

std::unique_ptr<DemosaicBackend> MakeDemosaicBackend(DemosaicBackendKind kind) {
  switch (kind) {
    case DemosaicBackendKind::kCuda: return std::make_unique<CudaNeuralDemosaic>();
    case DemosaicBackendKind::kOpenCl: return std::make_unique<OpenClNeuralDemosaic>();
  }
  // Reached only for a value outside the two enumerators, since the switch has no default.
  throw std::invalid_argument("MakeDemosaicBackend: unknown backend");
}

}  // namespace varnix::develop
