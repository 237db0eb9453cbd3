// Colour stages of the develop pipeline on the device: camera RGB to linear sRGB (with exposure) into
// the RGBA float image the lens correction works on, and the sRGB transfer curve into 16-bit pixels.
#pragma once

#include <opencv2/core.hpp>

#include "include/gpu/device_image.h"

namespace varnix::develop {

// rgba (CV_32FC4, alpha 1) = gain x matrix x camera (CV_32FC3, white-balanced camera RGB); rgba is
// (re)created with camera's size. Queued on `stream` (null: the default stream).
void CameraToLinearSrgb(const gpu::DeviceImage& camera, const cv::Matx33f& matrix, float gain, gpu::DeviceImage& rgba,
                        gpu::DeviceStream* stream);

// bgr (CV_16UC3, blue first as image files expect it) = the sRGB transfer curve of rgba's colour
// (CV_32FC4, linear, clipped to [0, 1]) scaled to 65535. Queued on `stream`.
void EncodeSrgb16(const gpu::DeviceImage& rgba, gpu::DeviceImage& bgr, gpu::DeviceStream* stream);

}  // namespace varnix::develop
