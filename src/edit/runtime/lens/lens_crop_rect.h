// The crop rectangle of a lens-correction record, shared by the CUDA kernels and both host paths.
#pragma once

#include <cmath>

#include "edit/runtime/lens/lens_calib_gpu_params.h"
#include "include/gpu/cuda_portability.h"
#include "optiline_export.h"

namespace varnix {

// Left, right, top, bottom in pixels of the crop frame, before rounding.
struct CropRectPx {
  float left = 0.0f;
  float right = 0.0f;
  float top = 0.0f;
  float bottom = 0.0f;
};

// The record's crop fractions refer to the landscape frame: a portrait frame swaps the pairs.
__host__ __device__ inline CropRectPx ResolveCropRectPx(const LensCalibGpuParams& p) {
  if (p.crop_frame_width < 1 || p.crop_frame_height < 1) return {};
  const auto w = static_cast<float>(p.crop_frame_width);
  const auto h = static_cast<float>(p.crop_frame_height);
  const bool landscape = p.crop_frame_width >= p.crop_frame_height;
  const float l = (landscape ? p.crop[0] : p.crop[2]) * w;
  const float r = (landscape ? p.crop[1] : p.crop[3]) * w;
  const float t = (landscape ? p.crop[2] : p.crop[0]) * h;
  const float b = (landscape ? p.crop[3] : p.crop[1]) * h;
  return {fminf(l, r), fmaxf(l, r), fminf(t, b), fmaxf(t, b)};
}

struct CropRoi {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The rectangle rounded to whole pixels (halves away from zero) and clamped to the frame; each extent
// at least 1 for a non-empty frame.
OPTILINE_EXPORT CropRoi ComputeRectCropRoi(const LensCalibGpuParams& params);

}  // namespace varnix
