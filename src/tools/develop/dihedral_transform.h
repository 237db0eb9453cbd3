// The eight flips and transposes of the square, and what one does to a mosaic, to the description of
// its filter pattern and to the picture demosaicked from it. The self-ensemble (demosaic_ensemble.h)
// demosaics a mosaic under several of them and turns each result back.
#pragma once

#include <opencv2/core.hpp>

#include "include/gpu/cuda_portability.h"
#include "include/gpu/device_image.h"
#include "tilegate/cfa_pattern.h"

namespace varnix::develop {

struct DihedralTransform {
  bool transpose = false;  // first: rows become columns
  bool flip_rows = false;  // then upside down
  bool flip_cols = false;  // then left to right
};

// The transform that undoes `t`: the flips first, then the transpose, which is the transpose first
// with the flips' axes exchanged.
__host__ __device__ inline DihedralTransform Inverse(DihedralTransform t) {
  return t.transpose ? DihedralTransform{true, t.flip_cols, t.flip_rows} : t;
}

// Moves (y, x) of an image of rows x cols to where `t` puts it in the transformed image.
__host__ __device__ inline void TransformPixel(DihedralTransform t, int rows, int cols, int& y, int& x) {
  if (t.transpose) {
    const int row = y;
    y = x;
    x = row;
    const int height = rows;
    rows = cols;
    cols = height;
  }
  if (t.flip_rows) y = rows - 1 - y;
  if (t.flip_cols) x = cols - 1 - x;
}

cv::Size TransformedSize(DihedralTransform t, cv::Size size);

// `image` (any type) as `t` shows it; the identity shares its pixels.
cv::Mat TransformImage(const cv::Mat& image, DihedralTransform t);

// The pattern of TransformImage(mosaic, t) for a mosaic of `size` with `pattern`: a flip moves the
// phase by the extent along it, so the size matters. Both the raw and the RGB colours follow.
RawCfaPattern TransformPattern(const RawCfaPattern& pattern, DihedralTransform t, cv::Size size);

// sum += weight x `transformed` turned back by Inverse(t); `transformed` (CV_32FC3) is the transform
// by `t` of an image of sum's size (CV_32FC3). Queued on `stream`: both stay alive until it has run.
void AddUntransformed(const gpu::DeviceImage& transformed, DihedralTransform t, float weight, gpu::DeviceImage& sum,
                      gpu::DeviceStream& stream);

}  // namespace varnix::develop
