/*
 * Runs the lens-correction kernels of the edit_geometry_lens_calib program on a four-channel float
 * OpenClImage. ApplyLensCalibration fills in missing frame sizes from the image. It then applies
 * vignetting in place, warps for distortion, TCA, projection or circle crop into a new buffer that
 * replaces the image, and crops to the rectangle from ComputeRectCropRoi. Each kernel is created
 * for one launch by LaunchKernel and released when it leaves scope. A final clFinish on the
 * Devicore queue means the result is ready on return.
 */
#include "edit/runtime/lens/opencl/opencl_lens_calibration.h"

#include <opencv2/core/hal/interface.h>

#include <stdexcept>
#include <string>

#include "edit/runtime/lens/lens_crop_rect.h"
#include "opencl/context/devicore.h"
#include "opencl/programs/kilnworks.h"

namespace varnix::OpenCL::Geometry {
namespace {

constexpr const char* kProgram = "edit_geometry_lens_calib";
// Bytes of one four-channel float pixel, used to turn byte row pitches into the pixel pitches the
// kernels take.
constexpr int64_t kRgba32fPixelBytes = 16;

[[noreturn]] void ThrowCallFailed(const char* call, cl_int code) {
  throw std::runtime_error(std::string("OpenCL lens calibration: ") + call + " failed with error " +
                           std::to_string(code) + ".");
}

// A kernel created for one launch and released however the launch ends.
class LaunchKernel {
 public:
  explicit LaunchKernel(const char* name) {
    cl_int error = CL_SUCCESS;
    kernel_ = clCreateKernel(Kilnworks::Instance().GetProgram(kProgram), name, &error);
    if (error != CL_SUCCESS) {
      // The handle is released here because a destructor does not run when its constructor throws.
      if (kernel_ != nullptr) clReleaseKernel(kernel_);
      ThrowCallFailed("clCreateKernel", error);
    }
    if (kernel_ == nullptr) throw std::runtime_error("OpenCL lens calibration: clCreateKernel returned a null kernel.");
  }
  ~LaunchKernel() { clReleaseKernel(kernel_); }
  LaunchKernel(const LaunchKernel&) = delete;
  LaunchKernel& operator=(const LaunchKernel&) = delete;

  template <typename T>
  void SetArg(cl_uint index, const T& value) {
    // The argument is passed by the size and address of T, so the kernel parameter must have the
    // same layout as the host type, LensCalibGpuParams included.
    const cl_int error = clSetKernelArg(kernel_, index, sizeof(T), &value);
    if (error != CL_SUCCESS) ThrowCallFailed("clSetKernelArg", error);
  }

  void Enqueue(int width, int height) {
    // An empty range is skipped rather than enqueued.
    if (width <= 0 || height <= 0) return;
    const size_t global[2] = {static_cast<size_t>(width), static_cast<size_t>(height)};
    // The local size is left to the OpenCL implementation; the launch is only enqueued, not
    // awaited.
    const cl_int error =
        clEnqueueNDRangeKernel(Devicore::Instance().Queue(), kernel_, 2, nullptr, global, nullptr, 0, nullptr, nullptr);
    if (error != CL_SUCCESS) ThrowCallFailed("clEnqueueNDRangeKernel", error);
  }

 private:
  cl_kernel kernel_ = nullptr;
};

cl_int PitchInPixels(const opencl::OpenClImage& image) {
  // Exact only for CV_32FC4 images, which ApplyLensCalibration checks before any launch.
  return static_cast<cl_int>(image.row_pitch() / kRgba32fPixelBytes);
}

}  // namespace

void ApplyLensCalibration(opencl::OpenClImage& image, const LensCalibGpuParams& params) {
  if (image.empty()) return;
  if (image.type() != CV_32FC4) throw std::runtime_error("OpenCL lens calibration expects CV_32FC4 input.");

  LensCalibGpuParams p = params;
  // Sizes below 1 stand for the image's own size; for example, width 0 on a 6000x4000 image
  // becomes 6000x4000.
  if (p.width < 1 || p.height < 1) {
    p.width = image.width();
    p.height = image.height();
  }
  if (p.crop_frame_width < 1 || p.crop_frame_height < 1) {
    p.crop_frame_width = image.width();
    p.crop_frame_height = image.height();
  }
  const bool vignetting = p.apply_vignetting != 0;
  const bool warp = p.apply_distortion || p.apply_tca || p.apply_projection || p.apply_circle_crop;
  // Only crop_mode 1 leads to the rectangle crop below.
  const bool rect_crop = p.apply_crop && p.crop_mode == 1;
  if (!vignetting && !warp && !rect_crop) return;

  if (vignetting) {
    // Vignetting writes the source buffer in place and is enqueued before the warp, which reads
    // that same buffer.
    LaunchKernel kernel("edit_geometry_lens_vignetting_rgba32f");
    kernel.SetArg(0, image.buffer());
    kernel.SetArg(1, PitchInPixels(image));
    kernel.SetArg(2, p);
    kernel.Enqueue(image.width(), image.height());
  }
  if (warp) {
    opencl::OpenClImage warped;
    // The warp writes into a separate buffer of the same shape and type.
    warped.Create(image.width(), image.height(), image.type());
    {
      LaunchKernel kernel("edit_geometry_lens_warp_rgba32f");
      kernel.SetArg(0, image.buffer());
      kernel.SetArg(1, PitchInPixels(image));
      kernel.SetArg(2, warped.buffer());
      kernel.SetArg(3, PitchInPixels(warped));
      kernel.SetArg(4, p);
      kernel.Enqueue(warped.width(), warped.height());
    }
    // The move releases the source buffer; this launch's kernel was already released when the
    // inner block ended.
    image = std::move(warped);
  }
  if (rect_crop) {
    const CropRoi roi = ComputeRectCropRoi(p);
    // The crop is skipped when the ROI is empty or covers the whole image. A 5800x3900 ROI on a
    // 6000x4000 image goes through CropTo's self-crop path into a new buffer.
    if (roi.width > 0 && roi.height > 0 && (roi.width < image.width() || roi.height < image.height())) {
      image.CropTo(image, cv::Rect(roi.x, roi.y, roi.width, roi.height));
    }
  }
  // This wait covers the vignetting and warp launches, which were only enqueued.
  const cl_int error = clFinish(Devicore::Instance().Queue());
  if (error != CL_SUCCESS) ThrowCallFailed("clFinish", error);
}

}  // namespace varnix::OpenCL::Geometry
