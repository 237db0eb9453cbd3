#include "tools/develop/demosaic_backend.h"

#include <stdexcept>

#include "tools/develop/cuda_neural_demosaic.h"
#include "tools/develop/opencl_neural_demosaic.h"

namespace varnix::develop {

std::unique_ptr<DemosaicBackend> MakeDemosaicBackend(DemosaicBackendKind kind) {
  switch (kind) {
    case DemosaicBackendKind::kCuda:
      return std::make_unique<CudaNeuralDemosaic>();
    case DemosaicBackendKind::kOpenCl:
      return std::make_unique<OpenClNeuralDemosaic>();
  }
  throw std::invalid_argument("MakeDemosaicBackend: unknown backend");
}

RawCfaPattern ToRawCfaPattern(const CfaLayout& layout) {
  RawCfaPattern pattern;
  pattern.kind = layout.period == 6 ? RawCfaKind::XTrans : RawCfaKind::Bayer;
  int* raw = pattern.kind == RawCfaKind::XTrans ? pattern.xtrans.raw_color : pattern.bayer.raw_color;
  int* rgb = pattern.kind == RawCfaKind::XTrans ? pattern.xtrans.rgb_color : pattern.bayer.rgb_color;
  for (int i = 0; i < layout.period * layout.period; ++i) {
    raw[i] = layout.colors[i];
    rgb[i] = layout.colors[i] == 3 ? 1 : layout.colors[i];
  }
  return pattern;
}

}  // namespace varnix::develop
