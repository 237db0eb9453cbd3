/*
 * Rounds the record's crop rectangle to whole pixels and clamps it so the region always lies
 * inside a non-empty crop frame.
 */
#include "edit/runtime/lens/lens_crop_rect.h"

#include <algorithm>
#include <cmath>

namespace varnix {

CropRoi ComputeRectCropRoi(const LensCalibGpuParams& params) {
  const int w = params.crop_frame_width;
  const int h = params.crop_frame_height;
  if (w < 1 || h < 1) return {};
  const CropRectPx rect = ResolveCropRectPx(params);
  // Out-of-range or NaN fractions must not overflow the conversion; the clamps below bound the result.
  const auto round = [](float v) {
    if (!(v > -1e9f)) v = -1e9f;
    if (!(v < 1e9f)) v = 1e9f;
    return static_cast<int>(std::lround(v));
  };
  int left = round(rect.left);
  int right = round(rect.right);
  int top = round(rect.top);
  int bottom = round(rect.bottom);
  // Reversed edges are swapped, so the region always has non-negative extent.
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  left = std::clamp(left, 0, w - 1);
  top = std::clamp(top, 0, h - 1);
  // right is at least left + 1. A rectangle with both edges at 10 on a 100-wide frame gives x = 10
  // and width 1.
  right = std::clamp(right, left + 1, w);
  bottom = std::clamp(bottom, top + 1, h);
  return {left, top, right - left, bottom - top};
}

}  // namespace varnix
