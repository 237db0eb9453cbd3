// Preparing a camera CFA image for the networks: the phase-aligned crop and the signed gamma the
// networks work in (sign(v) |v|^(1/2.2)), and the decode of their RGB back to linear.
#pragma once

#include <string>

#include "include/gpu/device_image.h"
#include "tilegate/cfa_pattern.h"
#include "tilegate_export.h"

namespace varnix {

struct NeuralEngineCfaPrep {
  bool ok = false;
  int32_t offset_y = 0;  // crop origin in the source CFA
  int32_t offset_x = 0;
  RawCfaPattern pattern;  // the training pattern of its kind on success
  int32_t width = 0;
  int32_t height = 0;
  std::string error;
};

// Copies the aligned crop of `cfa` (CV_32FC1) into `out` and gamma-encodes it, queued on `stream` (null:
// synchronously). Never throws: failures are `ok` false with the reason. `out` may be `cfa` itself.
TILEGATE_EXPORT NeuralEngineCfaPrep PrepareNeuralEngineCfa(const gpu::DeviceImage& cfa, const RawCfaPattern& pattern,
                                                           gpu::DeviceImage& out, gpu::DeviceStream* stream);

// In place, CV_32FC1 or CV_32FC3, with the fast approximate base-2 log and exp; 0 stays 0. An empty
// image is left alone; other types throw std::runtime_error.
TILEGATE_EXPORT void GammaEncodeGpuMat(gpu::DeviceImage& image, gpu::DeviceStream* stream);  // power 1/2.2
TILEGATE_EXPORT void GammaDecodeGpuMat(gpu::DeviceImage& image, gpu::DeviceStream* stream);  // power 2.2
// The whole-frame path's output is gamma-encoded: this turns it linear (GammaDecodeGpuMat).
TILEGATE_EXPORT void FinishNeuralEngineRgb(gpu::DeviceImage& image, gpu::DeviceStream* stream);

}  // namespace varnix
