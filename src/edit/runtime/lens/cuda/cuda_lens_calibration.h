// Lens correction of an RGBA float image (CV_32FC4) in device memory.
#pragma once

#include "edit/runtime/lens/lens_calib_gpu_params.h"
#include "include/gpu/device_image.h"
#include "optiline_export.h"

namespace varnix::CUDA {

// Vignetting in place, then one resampling pass (projection, distortion, chromatic aberration, circle
// crop into alpha) into a new image, then the rectangular crop. The image may be replaced; `params` is
// copied. With a null stream the default stream is used and every pass is followed by a device-wide
// synchronisation. A failed launch is logged and ends the process.
OPTILINE_EXPORT void ApplyLensCalibration(gpu::DeviceImage& image, const LensCalibGpuParams& params,
                                          gpu::DeviceStream* stream);

}  // namespace varnix::CUDA
