/*
 * Builds the CFA patterns the networks were trained on and finds the top-left crop that turns a
 * camera pattern into one of them. FindCfaAlignShift tries every shift within one period and
 * compares only RGB colour codes. ComputeNeuralAlignedGeometry turns the first matching shift into
 * a crop whose sides are whole periods, then checks it against the minimum extent.
 */
#include "tilegate/cfa_pattern.h"

namespace varnix {
namespace {

constexpr char kXTransRows[6][7] = {"GBGGRG", "RGRBGB", "GBGGRG", "GRGGBG", "BGBRGR", "GRGGBG"};

// Any letter other than R or G maps to 2, blue.
int ColorCode(char letter) { return letter == 'R' ? 0 : letter == 'G' ? 1 : 2; }

}  // namespace

BayerPattern2x2 FalderaTrainingBayerPattern() {
  BayerPattern2x2 pattern;
  // Cells in order (0,0), (0,1), (1,0), (1,1): green, red, blue, and a second green that has its
  // own raw code 3 but RGB code 1.
  const int32_t raw[4] = {1, 0, 2, 3};
  const int32_t rgb[4] = {1, 0, 2, 1};
  for (int i = 0; i < 4; ++i) {
    pattern.raw_color[i] = raw[i];
    pattern.rgb_color[i] = rgb[i];
  }
  return pattern;
}

XTransPattern6x6 FalderaTrainingXTransPattern() {
  XTransPattern6x6 pattern;
  for (int row = 0; row < 6; ++row) {
    for (int col = 0; col < 6; ++col) {
      // X-Trans has no separate second-green code, so the raw and RGB codes are the same.
      pattern.raw_color[6 * row + col] = pattern.rgb_color[6 * row + col] = ColorCode(kXTransRows[row][col]);
    }
  }
  return pattern;
}

RawCfaPattern FalderaTrainingPattern(RawCfaKind kind) {
  RawCfaPattern pattern;
  if (kind == RawCfaKind::XTrans) {
    pattern.kind = RawCfaKind::XTrans;
    pattern.xtrans = FalderaTrainingXTransPattern();
  } else {
    pattern.bayer = FalderaTrainingBayerPattern();
  }
  return pattern;
}

std::optional<CfaAlignShift> FindCfaAlignShift(const RawCfaPattern& pattern) {
  const RawCfaPattern training = FalderaTrainingPattern(pattern.kind);
  const int period = CfaPeriod(pattern.kind);
  for (int dy = 0; dy < period; ++dy) {
    for (int dx = 0; dx < period; ++dx) {
      bool matches = true;
      for (int r = 0; r < period && matches; ++r) {
        for (int c = 0; c < period && matches; ++c) {
          // RgbColorAt wraps coordinates by the period. For example, the default R-G/G-B Bayer
          // pattern first matches the G-R/B-G training pattern at dy = 0, dx = 1.
          matches = RgbColorAt(pattern, dy + r, dx + c) == RgbColorAt(training, r, c);
        }
      }
      if (matches) return CfaAlignShift{dy, dx};
    }
  }
  return std::nullopt;
}

std::optional<NeuralAlignedGeometry> ComputeNeuralAlignedGeometry(const RawCfaPattern& pattern, int width, int height,
                                                                  int min_extent, std::string* error) {
  const auto fail = [error](const char* reason) -> std::optional<NeuralAlignedGeometry> {
    if (error != nullptr) *error = reason;
    return std::nullopt;
  };
  const std::optional<CfaAlignShift> shift = FindCfaAlignShift(pattern);
  if (!shift) return fail(cfa_messages::kCannotAlign);
  const int period = CfaPeriod(pattern.kind);
  const int rows = height - shift->dy;
  const int cols = width - shift->dx;
  if (rows < period || cols < period) return fail(cfa_messages::kTooSmallAfterCrop);
  NeuralAlignedGeometry geometry;
  geometry.offset_y = shift->dy;
  geometry.offset_x = shift->dx;
  // The crop is rounded down to whole periods. For example, X-Trans width 4001 with dx = 3 leaves
  // 3998 columns and a width of 3996.
  geometry.width = cols - cols % period;
  geometry.height = rows - rows % period;
  geometry.min_extent = min_extent;
  if (geometry.width < min_extent || geometry.height < min_extent) return fail(cfa_messages::kBelowMinimum);
  return geometry;
}

}  // namespace varnix
