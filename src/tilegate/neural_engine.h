// The neural demosaic engine: a raw CFA image already on the GPU (CV_32FC1) in, interleaved RGB float
// out, through the networks of the model library. Two shapes of call: a whole frame, or one fixed-size
// student tile of a larger frame at an origin the caller chooses on the CFA period. The Enqueue calls
// only queue work on the stream (the CFA image, the workspace and the output must stay untouched until
// it has run); the synchronous wrappers also wait. None of them throws: failures are result records.
//
// The whole-frame output is gamma-encoded (FinishNeuralEngineRgb makes it linear); a student tile comes
// out linear. Input and output share their centre: output pixel (0, 0) is input pixel
// (output_offset, output_offset) (for a tile, relative to its origin).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "faldera/faldera_model_cache.h"
#include "include/gpu/device_image.h"
#include "include/gpu/device_tensor.h"
#include "tilegate/cfa_pattern.h"
#include "tilegate/neural_demosaic_workspace.h"
#include "tilegate/neural_engine_plan.h"
#include "tilegate_export.h"

namespace varnix::CUDA {

struct NeuralDemosaicOptions {
  FalderaModelCache* cache = nullptr;            // null: FalderaModelCache::Instance()
  std::filesystem::path model_dir;               // FalderaLoadOptions::model_dir
  uint8_t reserved[8] = {};                      // for the host; not read here
  NeuralDemosaicWorkspace* workspace = nullptr;  // required by the Enqueue calls
};

// The top-left even-sized part of `cfa` (at least 36 x 36 Bayer, 20 x 20 X-Trans) through the network
// of the pattern's kind; `rgb_out` becomes the workspace's RGB image, whose top-left
// OutputHeight x OutputWidth pixels are the result.
TILEGATE_EXPORT NeuralDemosaicResult EnqueueDemosaicWithNeuralEngine(const gpu::DeviceImage& cfa,
                                                                     const RawCfaPattern& pattern,
                                                                     gpu::DeviceImage& rgb_out,
                                                                     gpu::DeviceStream* stream,
                                                                     const NeuralDemosaicOptions& options);
TILEGATE_EXPORT NeuralDemosaicResult DemosaicWithNeuralEngine(const gpu::DeviceImage& cfa, const RawCfaPattern& pattern,
                                                              gpu::DeviceImage& rgb_out, gpu::DeviceStream* stream,
                                                              const NeuralDemosaicOptions& options);

// One student tile whose input's top-left is `origin` in `cfa` coordinates (a multiple of the CFA period
// on both axes; it may lie outside the image, which is mirrored there in the filter phase, so that the
// network sees its training pattern up to the edges); `rgb_out` becomes its linear 1024 x 1024 output,
// starting at input pixel origin + tile_border.
TILEGATE_EXPORT NeuralDemosaicResult EnqueueDemosaicStudentTileWithNeuralEngine(
    const gpu::DeviceImage& cfa, cv::Point origin, const RawCfaPattern& pattern, gpu::DeviceImage& rgb_out,
    gpu::DeviceStream* stream, const NeuralDemosaicOptions& options);
TILEGATE_EXPORT NeuralDemosaicResult DemosaicStudentTileWithNeuralEngine(const gpu::DeviceImage& cfa, cv::Point origin,
                                                                         const RawCfaPattern& pattern,
                                                                         gpu::DeviceImage& rgb_out,
                                                                         gpu::DeviceStream* stream,
                                                                         const NeuralDemosaicOptions& options);

// The 3-plane network input of a tile: each pixel of the CFA, mirrored in the filter phase beyond it
// (MirrorInPhase, tilegate/cfa_mirror.h), in the plane of its colour, 0 in the others. `input` is a
// contiguous [1, 3, tile_height, tile_width] tensor.
TILEGATE_EXPORT void PackReflectPaddedCfaTile(const gpu::DeviceImage& cfa, cv::Point origin,
                                              const RawCfaPattern& pattern, cuda::nn::DeviceTensor& input,
                                              int tile_height, int tile_width, gpu::DeviceStream* stream);
// dst(y, x) = src mirrored at (roi.y + y, roi.x + x); dst's own size is the region's.
TILEGATE_EXPORT void CopyReflectPaddedCfa(const gpu::DeviceImage& src, const cv::Rect& roi, gpu::DeviceImage& dst,
                                          gpu::DeviceStream* stream);

// Host waits the engine has made: one per synchronous call that queued work, and one per workspace that
// had to wait for queued work before it regrew.
TILEGATE_EXPORT uint64_t NeuralEngineHostSyncCountForTest();
TILEGATE_EXPORT void ResetNeuralEngineHostSyncCountForTest();

}  // namespace varnix::CUDA
