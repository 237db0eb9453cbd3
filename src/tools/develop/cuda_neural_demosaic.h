// The demosaic stage on CUDA: the phase-aligned mosaic uploaded and run through Tilegate's frame
// driver on CudaFrameDevice, all on the develop stream, with the model library's profiler over the
// frame.
#pragma once

#include "tools/develop/demosaic_backend.h"

namespace varnix::develop {

class CudaNeuralDemosaic final : public DemosaicBackend {
 public:
  const char* name() const override { return "cuda"; }
  void LoadNetwork(RawCfaKind kind) override;
  DemosaicOutput Demosaic(const cv::Mat& cfa, const RawCfaPattern& pattern, gpu::DeviceStream& stream,
                          const DemosaicProgress& progress) override;
};

}  // namespace varnix::develop
