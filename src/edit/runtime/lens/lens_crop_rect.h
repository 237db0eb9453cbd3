// The crop rectangle of a lens-correction record, shared by the CUDA kernels and both host paths.
#pragma once

#include <cmath>

#include "edit/runtime/lens/lens_calib_gpu_params.h"
#include "include/edit/runtime/lens_calib_math.h"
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
  const lens_math::LensCropRect rect = lens_math::ResolveCropRectPxDevice(&p);
  return {rect.left, rect.right, rect.top, rect.bottom};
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
