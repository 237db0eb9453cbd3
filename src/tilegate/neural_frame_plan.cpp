/*
 * Plans where the neural demosaic runs over a phase-aligned mosaic, and builds that mosaic on the
 * host. PlanNeuralDemosaic returns no tiles when the mosaic fits one student tile's output.
 * Otherwise it returns a grid of tiles whose owned rectangles, one step each and clipped to the
 * picture, meet without overlap. AlignToTrainingPhase places the CFA image in a larger mosaic that
 * starts on the training phase and spans whole periods, and fills the margin by MirrorInPhase.
 */
#include "tilegate/neural_frame_plan.h"

#include <stdexcept>
#include <string>

#include "tilegate/neural_engine_plan.h"

namespace varnix {
namespace {

// Tile input origins along one axis: from one trained padding outside the picture, a period-safe step
// apart, until the picture is covered.
std::vector<int> Origins(int extent, int pad, int border, int step) {
  std::vector<int> origins;
  // The loop stops once a tile's first output pixel, origin + border, is past the picture. For
  // Bayer, 3000 wide (pad 32, border 31, step 1024), this gives origins -32, 992 and 2016; 3040 +
  // 31 is not below 3000.
  for (int origin = -pad; origin + border < extent; origin += step) origins.push_back(origin);
  return origins;
}

}  // namespace

cv::Rect DemosaicTile::Source(const detail::NeuralTilePolicy& policy) const {
  // Output pixel (0, 0) is input pixel origin + border. For origin (992, -32), owned x 1023 maps
  // to output x 0.
  return owned - (origin + cv::Point(policy.tile_border.width, policy.tile_border.height));
}

DemosaicPlan PlanNeuralDemosaic(RawCfaKind kind, cv::Size mosaic) {
  DemosaicPlan plan;
  const detail::NeuralTilePolicy& policy = plan.policy = detail::StudentTilePolicyOf(kind);
  // Both axes must fit for the whole-frame path; an empty tile list signals it.
  if (mosaic.width <= policy.tile_output.width && mosaic.height <= policy.tile_output.height) return plan;
  // A step owns the pixels up to the next tile's, so neighbouring tiles meet without overlap.
  const int step_x = detail::StudentPeriodSafeStep(policy.tile_output.width, policy.cfa_period);
  const int step_y = detail::StudentPeriodSafeStep(policy.tile_output.height, policy.cfa_period);
  const cv::Rect picture(cv::Point(0, 0), mosaic);
  for (const int y : Origins(mosaic.height, policy.tile_pad.height, policy.tile_border.height, step_y)) {
    for (const int x : Origins(mosaic.width, policy.tile_pad.width, policy.tile_border.width, step_x)) {
      // The first tile's owned rectangle starts at border - pad, e.g. -1 for Bayer; intersecting
      // with the picture clips it to 0, and the last one is clipped to the picture's far edge.
      const cv::Rect owned(x + policy.tile_border.width, y + policy.tile_border.height, step_x, step_y);
      plan.tiles.push_back({cv::Point(x, y), owned & picture});
    }
  }
  return plan;
}

PhaseAlignedMosaic AlignToTrainingPhase(const cv::Mat& cfa, const RawCfaPattern& pattern) {
  const std::optional<CfaAlignShift> shift = FindCfaAlignShift(pattern);
  if (!shift) throw std::runtime_error(std::string("neural demosaic: ") + cfa_messages::kCannotAlign);
  const int period = CfaPeriod(pattern.kind);
  if (cfa.cols < period || cfa.rows < period) {
    throw std::runtime_error(std::string("neural demosaic: ") + cfa_messages::kTooSmallAfterCrop);
  }
  // Wrapping the negated shift into [0, period) gives the margin that puts the picture on the
  // training phase at mosaic (0, 0).
  const int left = WrapPatternCoord(-shift->dx, period);
  const int top = WrapPatternCoord(-shift->dy, period);
  // Rounds up to whole periods, e.g. 4001 becomes 4002 for period 6.
  const auto whole_periods = [period](int n) { return (n + period - 1) / period * period; };
  PhaseAlignedMosaic aligned;
  aligned.pattern = FalderaTrainingPattern(pattern.kind);
  aligned.picture = cv::Rect(left, top, cfa.cols, cfa.rows);
  aligned.mosaic.create(whole_periods(top + cfa.rows), whole_periods(left + cfa.cols), CV_32FC1);
  cv::Mat centre = aligned.mosaic(aligned.picture);
  cfa.copyTo(centre);
  // Columns beside the picture first, then rows across the full width.
  for (int x = 0; x < aligned.mosaic.cols; ++x) {
    if (x >= left && x < left + cfa.cols) continue;
    cv::Mat column = aligned.mosaic(cv::Rect(x, top, 1, cfa.rows));
    cfa.col(MirrorInPhase(x - left, cfa.cols, period)).copyTo(column);
  }
  for (int y = 0; y < aligned.mosaic.rows; ++y) {
    if (y >= top && y < top + cfa.rows) continue;
    cv::Mat row = aligned.mosaic.row(y);
    aligned.mosaic.row(top + MirrorInPhase(y - top, cfa.rows, period)).copyTo(row);
  }
  return aligned;
}

}  // namespace varnix
