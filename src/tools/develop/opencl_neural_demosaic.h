// The demosaic stage on OpenCL, for machines without CUDA: the mosaic in an OpenCL buffer, its phase
// aligned with OpenCL::PrepareNeuralEngineCfa, then the OpenCL engine over the shared plan (student
// tiles read into the picture one after another, or the whole frame padded in its filter phase and
// finished with OpenCL::FinishNeuralEngineRgb), and the picture handed to the develop device.
#pragma once

#include "tools/develop/demosaic_backend.h"

namespace varnix::develop {

class OpenClNeuralDemosaic final : public DemosaicBackend {
 public:
  const char* name() const override { return "opencl"; }
  void LoadNetwork(RawCfaKind kind) override;
  DemosaicOutput Demosaic(const cv::Mat& cfa, const RawCfaPattern& pattern, gpu::DeviceStream& stream,
                          const DemosaicProgress& progress) override;
};

}  // namespace varnix::develop
