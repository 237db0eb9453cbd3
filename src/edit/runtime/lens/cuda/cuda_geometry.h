// Resampling operators on float images (CV_32FC1, CV_32FC3, CV_32FC4) in device memory. Each validates,
// allocates `dst` with the source's type and queues one kernel on the default stream without waiting.
// `dst` may be `src` or share its pixels: such a call gives the same result as into a separate image.
#pragma once

#include <opencv2/core.hpp>

#include "include/gpu/device_image.h"
#include "optiline_export.h"

namespace varnix::CUDA {

// Bilinear with pixel centres aligned; neighbours outside the source count as zero.
OPTILINE_EXPORT void ResizeLinear(const gpu::DeviceImage& src, gpu::DeviceImage& dst, cv::Size size);
// Area average when shrinking along both axes, else ResizeLinear.
OPTILINE_EXPORT void ResizeAreaApprox(const gpu::DeviceImage& src, gpu::DeviceImage& dst, cv::Size size);
// `matrix` (2x3, CV_32F or CV_64F) maps destination pixels to source positions; outside is `border`.
OPTILINE_EXPORT void WarpAffineLinear(const gpu::DeviceImage& src, gpu::DeviceImage& dst, const cv::Mat& matrix,
                                      cv::Size size, const cv::Scalar& border);
// Mean of each 2x2 block (of the pixels that exist at odd edges).
OPTILINE_EXPORT void Downsample2xBox(const gpu::DeviceImage& src, gpu::DeviceImage& dst);

}  // namespace varnix::CUDA
