// The demosaic stage on CUDA: the mosaic uploaded, its phase aligned with PrepareNeuralEngineCfa, then
// Tilegate's engine: student tiles queued one after another on the stream and copied into the
// picture, or the whole frame, mirrored by the trained tile padding so the network's border falls
// outside the picture, and finished with FinishNeuralEngineRgb.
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
