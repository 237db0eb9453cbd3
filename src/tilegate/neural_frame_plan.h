// Where the neural demosaic runs over a mosaic aligned to the networks' training phase: the alignment
// (the picture padded in its filter phase to start on the training phase and span whole periods), the
// whole frame at once when it fits in one student tile's output, otherwise student tiles on
// period-safe steps, the first one trained tile padding outside the picture (the engine mirrors the
// mosaic there), each tile filling the part of the picture its step owns. The frame driver
// (neural_frame_driver.h) runs this plan on every device.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "tilegate/cfa_mirror.h"
#include "tilegate/cfa_pattern.h"
#include "tilegate/neural_tile_policy.h"
#include "tilegate_export.h"

namespace varnix {

struct DemosaicTile {
  cv::Point origin;  // top-left of the tile's input in the mosaic: a multiple of the period, may lie outside
  cv::Rect owned;    // the picture pixels this tile fills, inside its output and inside the picture
  TILEGATE_EXPORT cv::Rect Source(const detail::NeuralTilePolicy& policy) const;  // `owned` in the tile's output
};

struct DemosaicPlan {
  detail::NeuralTilePolicy policy;
  std::vector<DemosaicTile> tiles;  // empty: the whole frame at once
  bool whole_frame() const { return tiles.empty(); }
};

// `mosaic` is the phase-aligned mosaic's size (whole periods).
TILEGATE_EXPORT DemosaicPlan PlanNeuralDemosaic(RawCfaKind kind, cv::Size mosaic);

// The pixel along an axis of `n` pixels that stands in for `v` where the mosaic is padded (the alignment,
// the whole-frame path): mirrored in the filter phase, as the engine mirrors student tiles.
using detail::MirrorInPhase;

struct PhaseAlignedMosaic {
  cv::Mat mosaic;         // CV_32FC1, starts on the training phase and spans whole periods
  RawCfaPattern pattern;  // the training pattern: the mosaic's own
  cv::Rect picture;       // where the input lies in it: the rest, at most period - 1 pixels on each
                          // side, holds MirrorInPhase's pixels, so the whole picture is demosaicked
};

// `cfa` (CV_32FC1) padded to the phase-aligned mosaic; std::runtime_error when its pattern is not a
// translation of the training pattern or the picture is smaller than one period.
TILEGATE_EXPORT PhaseAlignedMosaic AlignToTrainingPhase(const cv::Mat& cfa, const RawCfaPattern& pattern);

}  // namespace varnix
