// The neural demosaic engine on OpenCL, for devices without CUDA: the entry points of the CUDA engine
// (tilegate/neural_engine.h) over float images in OpenCL buffers, queued on the process's OpenCL queue
// (Devicore::Queue(), the thread's own if it has one) with the networks of opencl::FalderaModelCache; the
// host initialises the OpenCL runtime (InitializeOpenClRuntime) first, as for every program user. The
// same plan (tilegate/neural_engine_plan.h): geometry, phase rules, output offsets, gamma handling and
// failure texts; none of the entry points throws: failures are result records.
//
// The whole-frame output is gamma-encoded (FinishNeuralEngineRgb makes it linear); a student tile comes
// out linear. Output pixel (0, 0) is input pixel (output_offset, output_offset) (for a tile, relative to
// its origin). The Enqueue calls only queue work: the CFA buffer and the workspace must stay untouched
// until the queue has run it, and the next call with the same workspace overwrites the image an earlier
// `rgb_out` shares.
#pragma once

#include <cstdint>
#include <filesystem>

#include <opencv2/core/types.hpp>

#include "neuraldemosaicopencl_export.h"
#include "tilegate/cfa_pattern.h"
#include "tilegate/neural_engine_cfa.h"
#include "tilegate/neural_engine_plan.h"
#include "tilegate/opencl/opencl_faldera_model_cache.h"
#include "tilegate/opencl/opencl_float_image.h"
#include "tilegate/opencl/opencl_neural_workspace.h"

namespace varnix::OpenCL {

struct NeuralDemosaicOptions {
  opencl::FalderaModelCache* cache = nullptr;    // null: opencl::FalderaModelCache::Instance()
  std::filesystem::path model_dir;               // empty: searched for, as the CUDA cache does
  uint8_t reserved[8] = {};                      // for the host; not read here
  NeuralDemosaicWorkspace* workspace = nullptr;  // required by the Enqueue calls
};

// The CUDA engine's record: ok, output_offset, error.
using NeuralDemosaicResult = CUDA::NeuralDemosaicResult;

// The top-left even-sized part of `cfa` (one float per pixel, at least 36 x 36 Bayer, 20 x 20 X-Trans)
// through the network of the pattern's kind; `rgb_out` becomes its OutputHeight x OutputWidth pixels in
// the workspace's image.
NEURAL_DEMOSAIC_OPENCL_EXPORT NeuralDemosaicResult
EnqueueDemosaicWithNeuralEngine(const OpenClImageView& cfa, const RawCfaPattern& pattern, OpenClFloatImage& rgb_out,
                                const NeuralDemosaicOptions& options);
// The same, then one wait for the queue; without options.workspace it uses one of its own, whose image
// `rgb_out` keeps alive.
NEURAL_DEMOSAIC_OPENCL_EXPORT NeuralDemosaicResult DemosaicWithNeuralEngine(const OpenClImageView& cfa,
                                                                            const RawCfaPattern& pattern,
                                                                            OpenClFloatImage& rgb_out,
                                                                            const NeuralDemosaicOptions& options);

// One student tile whose input's top-left is `origin` in `cfa` coordinates (a multiple of the CFA period
// on both axes; it may lie outside the image, which is mirrored there in the filter phase, as on CUDA);
// `rgb_out` becomes its linear 1024 x 1024 output, starting at input pixel origin + tile_border.
NEURAL_DEMOSAIC_OPENCL_EXPORT NeuralDemosaicResult
EnqueueDemosaicStudentTileWithNeuralEngine(const OpenClImageView& cfa, cv::Point origin, const RawCfaPattern& pattern,
                                           OpenClFloatImage& rgb_out, const NeuralDemosaicOptions& options);
NEURAL_DEMOSAIC_OPENCL_EXPORT NeuralDemosaicResult
DemosaicStudentTileWithNeuralEngine(const OpenClImageView& cfa, cv::Point origin, const RawCfaPattern& pattern,
                                    OpenClFloatImage& rgb_out, const NeuralDemosaicOptions& options);

// The phase-aligned crop of `cfa`, gamma-encoded, into `out` (a new image unless `out` already has that
// size in a buffer other than `cfa`'s); queued. Never throws: failures are `ok` false with the reason,
// and leave `out` as it was.
NEURAL_DEMOSAIC_OPENCL_EXPORT NeuralEngineCfaPrep PrepareNeuralEngineCfa(const OpenClImageView& cfa,
                                                                         const RawCfaPattern& pattern,
                                                                         OpenClFloatImage& out);

// In place, one or three floats per pixel: sign(v) |v|^(1/2.2) or sign(v) |v|^2.2 through the fast
// base-2 functions; 0 stays 0. Queued; an empty image is left alone; other channel counts, a layout
// outside the buffer and launch errors throw std::runtime_error.
NEURAL_DEMOSAIC_OPENCL_EXPORT void GammaEncodeImage(const OpenClImageView& image);
NEURAL_DEMOSAIC_OPENCL_EXPORT void GammaDecodeImage(const OpenClImageView& image);
// The whole-frame path's output is gamma-encoded: this turns it linear (GammaDecodeImage).
NEURAL_DEMOSAIC_OPENCL_EXPORT void FinishNeuralEngineRgb(const OpenClImageView& image);

// Host waits the synchronous wrappers have made (one per successful call).
NEURAL_DEMOSAIC_OPENCL_EXPORT uint64_t NeuralEngineHostSyncCountForTest();
NEURAL_DEMOSAIC_OPENCL_EXPORT void ResetNeuralEngineHostSyncCountForTest();

}  // namespace varnix::OpenCL
