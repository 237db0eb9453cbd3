// The demosaic stage on OpenCL, for machines without CUDA: the phase-aligned mosaic uploaded to the
// OpenCL device, run through Tilegate's frame driver on OpenClFrameDevice, and the picture downloaded
// once and handed to the develop device.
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
