// Lens correction of an RGBA float image held in an OpenCL buffer, on the process's OpenCL queue.
#pragma once

#include "edit/runtime/lens/lens_calib_gpu_params.h"
#include "edit/runtime/lens/opencl/opencl_image.h"
#include "optiline_export.h"

namespace varnix::OpenCL::Geometry {

// Vignetting in place, then the warp into a new buffer, then the rectangular crop; returns with the
// work finished. The image may be replaced by a new buffer; `params` is not changed.
OPTILINE_EXPORT void ApplyLensCalibration(opencl::OpenClImage& image, const LensCalibGpuParams& params);

}  // namespace varnix::OpenCL::Geometry
