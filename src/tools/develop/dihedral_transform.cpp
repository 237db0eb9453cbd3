/*
 * Applies one of the eight flips and transposes to host images and sizes, and rewrites a colour
 * filter pattern so that it describes the transformed mosaic. The order, transpose first and then
 * the flips, matches TransformPixel in the header.
 */
#include "tools/develop/dihedral_transform.h"

namespace varnix::develop {

cv::Size TransformedSize(DihedralTransform t, cv::Size size) {
  return t.transpose ? cv::Size(size.height, size.width) : size;
}

cv::Mat TransformImage(const cv::Mat& image, DihedralTransform t) {
  cv::Mat result = image;
  if (t.transpose) cv::transpose(image, result);
  if (t.flip_rows || t.flip_cols) {
    cv::Mat flipped;
    // cv::flip code 0 turns rows upside down, 1 mirrors left to right, -1 does both.
    cv::flip(result, flipped, t.flip_rows && t.flip_cols ? -1 : t.flip_rows ? 0 : 1);
    result = flipped;
  }
  return result;
}

RawCfaPattern TransformPattern(const RawCfaPattern& pattern, DihedralTransform t, cv::Size size) {
  const bool xtrans = pattern.kind == RawCfaKind::XTrans;
  const int period = CfaPeriod(pattern.kind);
  const cv::Size transformed = TransformedSize(t, size);
  RawCfaPattern result = pattern;
  const int32_t* raw = xtrans ? pattern.xtrans.raw_color : pattern.bayer.raw_color;
  const int32_t* rgb = xtrans ? pattern.xtrans.rgb_color : pattern.bayer.rgb_color;
  int32_t* new_raw = xtrans ? result.xtrans.raw_color : result.bayer.raw_color;
  int32_t* new_rgb = xtrans ? result.xtrans.rgb_color : result.bayer.rgb_color;
  for (int row = 0; row < period; ++row) {
    for (int col = 0; col < period; ++col) {
      int y = row;
      int x = col;
      // Each cell of the new pattern is pulled from its source: the inverse maps the cell back
      // into the original mosaic, and that position is then folded into one period. For a Bayer
      // left-right flip, column 0 reads source column W-1; with W = 6000 that folds to 1 and the
      // columns swap, with W = 6001 it folds to 0 and nothing changes.
      TransformPixel(Inverse(t), transformed.height, transformed.width, y, x);
      const int source = period * WrapPatternCoord(y, period) + WrapPatternCoord(x, period);
      new_raw[period * row + col] = raw[source];
      new_rgb[period * row + col] = rgb[source];
    }
  }
  return result;
}

}  // namespace varnix::develop
