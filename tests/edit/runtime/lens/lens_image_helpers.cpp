/*
 * Copies pixels between host OpenCV matrices and OpenCL image buffers with blocking transfers on
 * the shared Devicore queue, and builds a lens record with vignetting, distortion and TCA all on.
 * Transfer failures throw std::runtime_error.
 */
#include "lens_image_helpers.h"

#include <CL/cl.h>

#include <stdexcept>

#include "opencl/context/devicore.h"

namespace varnix::test {

cv::Mat Download(const opencl::OpenClImage& image) {
  cv::Mat host(image.height(), image.width(), image.type());
  // CL_TRUE blocks until the read ends, so host holds the pixels on return; the byte count covers
  // the whole freshly allocated, continuous matrix.
  const cl_int error = clEnqueueReadBuffer(Devicore::Instance().Queue(), image.buffer(), CL_TRUE, 0,
                                           host.total() * host.elemSize(), host.data, 0, nullptr, nullptr);
  if (error != CL_SUCCESS) throw std::runtime_error("clEnqueueReadBuffer failed");
  return host;
}

opencl::OpenClImage UploadOpenCl(const cv::Mat& host) {
  opencl::OpenClImage image;
  image.Create(host.cols, host.rows, host.type());
  // A view into a larger matrix has gaps between rows; clone packs it so one contiguous write of
  // total() * elemSize() bytes is correct.
  const cv::Mat packed = host.isContinuous() ? host : host.clone();
  const cl_int error = clEnqueueWriteBuffer(Devicore::Instance().Queue(), image.buffer(), CL_TRUE, 0,
                                            packed.total() * packed.elemSize(), packed.data, 0, nullptr, nullptr);
  if (error != CL_SUCCESS) throw std::runtime_error("clEnqueueWriteBuffer failed");
  return image;
}

LensCalibGpuParams FullCorrectionRecord(int width, int height) {
  LensCalibGpuParams p;
  p.width = p.crop_frame_width = width;
  p.height = p.crop_frame_height = height;
  p.real_focal_length = 24.0f;
  // For 300 x 200: hypot is about 360.56, so s is about 0.0066667 and inv_norm_scale is 150.
  const double s = 43.26661682128906 / 1.5 / std::hypot(width, height) / 24.0 * 2.0;
  p.norm_scale = static_cast<float>(s);
  p.inv_norm_scale = static_cast<float>(1.0 / s);
  // The centre is the pixel centre in scaled units, moved by +0.01 in x and -0.02 in y; for 300 x
  // 200, 149.5 * s + 0.01 is about 1.0067.
  p.center_x = static_cast<float>((width - 1) * 0.5 * s + 0.01);
  p.center_y = static_cast<float>((height - 1) * 0.5 * s - 0.02);
  p.lens_projection = 1;
  p.distortion_model = 2;
  p.distortion_terms[0] = -0.08f;
  p.distortion_terms[1] = 0.03f;
  p.tca_model = 2;
  const float tca[6] = {1.002f, 0.998f, 0.001f, -0.0015f, 0.0004f, 0.0002f};
  std::copy(tca, tca + 6, p.tca_terms);
  p.vignetting_model = 1;
  p.vignetting_terms[0] = -0.4f;
  p.vignetting_terms[1] = 0.15f;
  p.vignetting_terms[2] = -0.05f;
  p.apply_vignetting = p.apply_distortion = p.apply_tca = 1;
  p.scale = 1.05f;
  return p;
}

}  // namespace varnix::test
