// Colour-filter-array layouts, the lookups on them (usable in kernels), the phases the networks were
// trained on, and the phase alignment: the top-left crop that turns a camera's pattern into the
// training pattern by a pure translation. Rotated or mirrored patterns cannot be aligned.
//
// Colour codes: RGB 0 red, 1 green, 2 blue; the camera's raw view of a Bayer cell adds 3 = second green.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "include/gpu/cuda_portability.h"
#include "tilegate_export.h"

namespace varnix {

enum class RawCfaKind : int32_t { Bayer = 0, XTrans = 1 };

struct BayerPattern2x2 {
  int32_t raw_color[4] = {0, 1, 3, 2};  // cell (row, col) at index 2 row + col; the default is R-G/G-B
  int32_t rgb_color[4] = {0, 1, 1, 2};
};

struct XTransPattern6x6 {
  int32_t raw_color[36] = {};  // row-major, index 6 row + col
  int32_t rgb_color[36] = {};
};

// Copied by value into kernel parameters; only the member selected by `kind` is meaningful.
struct RawCfaPattern {
  RawCfaKind kind = RawCfaKind::Bayer;
  BayerPattern2x2 bayer;
  XTransPattern6x6 xtrans;
};

struct CfaAlignShift {
  int32_t dy = 0;  // rows to drop at the top
  int32_t dx = 0;  // columns to drop at the left
};

struct NeuralAlignedGeometry {
  int32_t offset_y = 0;
  int32_t offset_x = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t min_extent = 0;
};

__host__ __device__ inline int CfaPeriod(RawCfaKind kind) { return kind == RawCfaKind::XTrans ? 6 : 2; }

// v mod period in [0, period), negative v included.
__host__ __device__ inline int WrapPatternCoord(int v, int period) {
  const int m = v % period;
  return m < 0 ? m + period : m;
}

__host__ __device__ inline int BayerCellIndex(int row, int col) { return 2 * (row & 1) + (col & 1); }

__host__ __device__ inline int XTransCellIndex(int row, int col) {
  return 6 * WrapPatternCoord(row, 6) + WrapPatternCoord(col, 6);
}

__host__ __device__ inline int RgbColorAt(const BayerPattern2x2& pattern, int row, int col) {
  return pattern.rgb_color[BayerCellIndex(row, col)];
}
__host__ __device__ inline int RgbColorAt(const XTransPattern6x6& pattern, int row, int col) {
  return pattern.rgb_color[XTransCellIndex(row, col)];
}
__host__ __device__ inline int RgbColorAt(const RawCfaPattern& pattern, int row, int col) {
  return pattern.kind == RawCfaKind::XTrans ? RgbColorAt(pattern.xtrans, row, col)
                                            : RgbColorAt(pattern.bayer, row, col);
}

// G-R/B-G.
TILEGATE_EXPORT BayerPattern2x2 FalderaTrainingBayerPattern();
// Rows GBGGRG, RGRBGB, GBGGRG, GRGGBG, BGBRGR, GRGGBG.
TILEGATE_EXPORT XTransPattern6x6 FalderaTrainingXTransPattern();
// The X-Trans training pattern for RawCfaKind::XTrans, the Bayer one for any other kind.
TILEGATE_EXPORT RawCfaPattern FalderaTrainingPattern(RawCfaKind kind);

// The first (dy, dx), rows then columns, for which the pattern read from (dy, dx) on is the training
// pattern of its kind (RGB codes only, so a second-green code does not matter); empty when none is.
TILEGATE_EXPORT std::optional<CfaAlignShift> FindCfaAlignShift(const RawCfaPattern& pattern);

// The crop of a width x height CFA that starts on the training phase and spans whole periods; empty,
// with the reason in *error when `error` is not null, when it cannot be aligned or is too small.
TILEGATE_EXPORT std::optional<NeuralAlignedGeometry> ComputeNeuralAlignedGeometry(const RawCfaPattern& pattern,
                                                                                  int width, int height, int min_extent,
                                                                                  std::string* error);

namespace cfa_messages {
inline constexpr const char* kCannotAlign =
    "CFA cannot be aligned to Faldera training origin by a cyclic shift (rotated/reflected CFA is unsupported)";
inline constexpr const char* kTooSmallAfterCrop = "CFA is too small after phase-align crop";
inline constexpr const char* kBelowMinimum = "CFA is smaller than the Neural Engine minimum after phase-align";
}  // namespace cfa_messages

}  // namespace varnix
