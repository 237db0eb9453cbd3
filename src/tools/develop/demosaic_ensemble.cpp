/*
 * Averages several backend demosaics of transformed copies of the mosaic. EnsembleTransforms
 * checks the pass count and takes a prefix of a fixed transform order. DemosaicEnsemble runs the
 * backend once per transform, adds each result back untransformed into a zeroed accumulator with
 * equal weights, and waits on the stream after every pass.
 */
#include "tools/develop/demosaic_ensemble.h"

#include <stdexcept>
#include <string>

namespace varnix::develop {

std::vector<DihedralTransform> EnsembleTransforms(int passes) {
  // Only counts that form a whole group are accepted; any other value throws before any work
  // starts.
  if (passes != 1 && passes != 2 && passes != 4 && passes != 8) {
    throw std::invalid_argument("demosaic passes must be 1, 2, 4 or 8, not " + std::to_string(passes));
  }
  static const DihedralTransform kOrder[] = {
      {false, false, false}, {false, true, true},  {true, false, false}, {true, true, true},
      {false, false, true},  {false, true, false}, {true, true, false},  {true, false, true},
  };
  return std::vector<DihedralTransform>(kOrder, kOrder + passes);
}

DemosaicOutput DemosaicEnsemble(DemosaicBackend& backend, const cv::Mat& cfa, const RawCfaPattern& pattern, int passes,
                                gpu::DeviceStream& stream, const DemosaicProgress& progress) {
  const std::vector<DihedralTransform> transforms = EnsembleTransforms(passes);
  // Runs after validation, so an invalid count still throws. One pass returns the backend's output
  // untouched, with no accumulator.
  if (passes == 1) return backend.Demosaic(cfa, pattern, stream, progress);
  DemosaicOutput output;
  output.rgb.create(cfa.rows, cfa.cols, CV_32FC3);
  output.rgb.setTo(cv::Scalar::all(0), stream);
  // Equal weights sum to 1. With 4 passes, each adds 0.25 of its result.
  const float weight = 1.0f / static_cast<float>(passes);
  for (int i = 0; i < passes; ++i) {
    const DihedralTransform t = transforms[i];
    DemosaicOutput pass = backend.Demosaic(TransformImage(cfa, t), TransformPattern(pattern, t, cfa.size()), stream,
                                           [&](int done, int total) { progress(i * total + done, passes * total); });
    AddUntransformed(pass.rgb, t, weight, output.rgb, stream);
    stream.waitForCompletion();  // before this pass's picture goes
    // Tile count and profile come from the first pass only.
    if (i == 0) {
      output.tiles = pass.tiles;
      output.profile_json = std::move(pass.profile_json);
    }
  }
  return output;
}

}  // namespace varnix::develop
