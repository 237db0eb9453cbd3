// Host images for the lens-correction tests: RGBA float pixels, conversion to and from device images
// of both paths, and a record with every correction switched on.
#pragma once

#include <opencv2/core.hpp>

#include <cmath>

#include "edit/runtime/lens/lens_calib_gpu_params.h"
#include "edit/runtime/lens/opencl/opencl_image.h"
#include "include/gpu/device_image.h"
#include "opencl/kernels/lens_calib_reference.h"

namespace varnix::test {

// A smooth image with an alpha ramp, values in [0, 1].
inline cv::Mat SmoothRgba(int width, int height) {
  cv::Mat image(height, width, CV_32FC4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at<cv::Vec4f>(y, x) = {0.5f + 0.4f * std::sin(0.07f * x) * std::cos(0.05f * y),
                                   0.2f + 0.6f * static_cast<float>(x) / static_cast<float>(width),
                                   0.5f + 0.3f * std::cos(0.04f * (x + 2 * y)),
                                   0.5f + 0.5f * static_cast<float>(y) / static_cast<float>(height)};
    }
  }
  return image;
}

inline cv::Mat Download(const gpu::DeviceImage& image) {
  cv::Mat host;
  image.download(host);
  return host;
}

cv::Mat Download(const opencl::OpenClImage& image);
opencl::OpenClImage UploadOpenCl(const cv::Mat& host);

inline RgbaImage ToReference(const cv::Mat& host) {
  RgbaImage out{host.cols, host.rows, host.cols, std::vector<Rgba>(host.total())};
  for (int y = 0; y < host.rows; ++y) {
    for (int x = 0; x < host.cols; ++x) {
      const cv::Vec4f v = host.at<cv::Vec4f>(y, x);
      out.at(x, y) = {v[0], v[1], v[2], v[3]};
    }
  }
  return out;
}

inline double MaxAbsDifference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return INFINITY;
  return cv::norm(a, b, cv::NORM_INF);
}

// A record with vignetting, poly5 distortion and poly3 TCA for an image of width x height.
LensCalibGpuParams FullCorrectionRecord(int width, int height);

}  // namespace varnix::test
