// What every engine front end (CUDA here, OpenCL in tilegate/opencl) decides before any GPU work, with
// the texts of its refusals: the network a pattern takes, the whole frame's input and output geometry,
// the student tile's policy and phase check; and the shape of the entry points themselves: a failed
// record instead of an exception, and the synchronous wrappers' own workspace and single wait.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

#include <opencv2/core/types.hpp>

#include "faldera/faldera_model_cache.h"
#include "tilegate/cfa_pattern.h"
#include "tilegate/neural_tile_policy.h"
#include "tilegate_export.h"

namespace varnix::CUDA {

struct NeuralDemosaicResult {
  bool ok = false;
  int32_t output_offset = 0;  // input pixels between the input's top-left corner and the output's
  std::string error;
};

}  // namespace varnix::CUDA

namespace varnix {

// The network a CFA kind takes: X-Trans its own, anything else Bayer's.
inline FalderaVariant VariantOf(RawCfaKind kind) {
  return kind == RawCfaKind::XTrans ? FalderaVariant::XTrans : FalderaVariant::Bayer;
}

}  // namespace varnix

namespace varnix::detail {

namespace engine_messages {
inline constexpr const char* kWholeFrameWithoutWorkspace =
    "EnqueueDemosaicWithNeuralEngine requires options.workspace (async buffers must outlive enqueued work)";
inline constexpr const char* kStudentTileWithoutWorkspace =
    "EnqueueDemosaicStudentTileWithNeuralEngine requires options.workspace (async buffers must outlive enqueued "
    "work)";
inline constexpr const char* kWholeFrameNotCfa = "Neural Engine requires a non-empty CV_32FC1 CFA image";
inline constexpr const char* kStudentTileNotCfa = "Student tile Neural Engine requires non-empty CV_32FC1 CFA";
}  // namespace engine_messages

// The smallest input on each axis the kind's network takes.
TILEGATE_EXPORT int NeuralMinExtent(RawCfaKind kind);

// A whole frame: the network sees the top-left rows x cols (even) part and returns out_h x out_w pixels
// starting output_offset pixels in on both axes.
struct NeuralFramePlan {
  int32_t rows = 0;
  int32_t cols = 0;
  int32_t out_h = 0;
  int32_t out_w = 0;
  int32_t output_offset = 0;
};

// Throws std::runtime_error when the even part is below the network's minimum or yields no output.
TILEGATE_EXPORT NeuralFramePlan PlanNeuralWholeFrame(const RawCfaPattern& pattern, int rows, int cols);

// The student-tile policy of the kind's network.
TILEGATE_EXPORT NeuralTilePolicy StudentTilePolicyOf(RawCfaKind kind);

// Throws std::runtime_error unless both coordinates are multiples of the policy's CFA period.
TILEGATE_EXPORT void RequirePhaseSafeTileOrigin(const NeuralTilePolicy& policy, cv::Point origin);

// An Enqueue entry point around `body(result)`: without options.workspace only `without_workspace` is
// reported; an exception from the body becomes a failed record with its text, keeping the output offset
// set so far. The body sets `ok` when it has queued everything.
template <typename Options, typename Body>
CUDA::NeuralDemosaicResult GuardedEnqueue(const Options& options, const char* without_workspace, Body body) {
  CUDA::NeuralDemosaicResult result;
  if (options.workspace == nullptr) {
    result.error = without_workspace;
    return result;
  }
  try {
    body(result);
  } catch (const std::exception& error) {
    result.ok = false;
    result.error = error.what();
  }
  if (result.ok) result.error.clear();
  return result;
}

// A synchronous wrapper: `enqueue(options)` with a workspace of the wrapper's own when the caller gave
// none (the output keeps its memory alive), then, if it queued anything, one `wait()`, whose exception
// becomes a failed record. A call that failed after queuing work on the wrapper's own workspace (which
// then holds memory) is waited for too: the workspace goes only once that work has run.
template <typename Options, typename Enqueue, typename Wait>
CUDA::NeuralDemosaicResult RunNeuralEngineSynchronously(const Options& options, Enqueue enqueue, Wait wait) {
  std::remove_pointer_t<decltype(options.workspace)> local;
  Options own = options;
  if (own.workspace == nullptr) own.workspace = &local;
  CUDA::NeuralDemosaicResult result = enqueue(own);
  const bool local_in_use = own.workspace == &local && local.generation() != 0;
  if (!result.ok && !local_in_use) return result;
  try {
    wait();
  } catch (const std::exception& error) {
    if (result.ok) return {false, 0, error.what()};
  }
  return result;
}

}  // namespace varnix::detail
