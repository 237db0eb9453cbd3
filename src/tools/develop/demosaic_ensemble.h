// The self-ensemble of the demosaic: the mosaic demosaicked under several of the eight flips and
// transposes, each result turned back and all averaged, which evens out the networks' errors that
// depend on direction and on the filter phase. Each pass is an ordinary backend call on the
// transformed mosaic and its transformed pattern, so the backend's own alignment brings every pass to
// the training phase; any backend gets the ensemble.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "tools/develop/demosaic_backend.h"
#include "tools/develop/dihedral_transform.h"

namespace varnix::develop {

// The first `passes` (1, 2, 4 or 8; std::invalid_argument otherwise) transforms of a fixed order in
// which each allowed count is a group: the identity; half a turn; the two diagonal mirrors; the two
// axis mirrors and the two quarter turns.
std::vector<DihedralTransform> EnsembleTransforms(int passes);

// `backend`'s Demosaic averaged over EnsembleTransforms(passes); one pass is exactly the backend's
// result. `tiles` and `profile_json` are the first pass's; progress counts over all passes.
DemosaicOutput DemosaicEnsemble(DemosaicBackend& backend, const cv::Mat& cfa, const RawCfaPattern& pattern, int passes,
                                gpu::DeviceStream& stream, const DemosaicProgress& progress);

}  // namespace varnix::develop
