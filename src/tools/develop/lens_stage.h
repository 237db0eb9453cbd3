// Lens correction of the developed picture: the shot's camera and lens looked up in the lensfun
// database the way the editor host does it, then applied on the CUDA path or on the OpenCL device.
#pragma once

#include <opencv2/core.hpp>

#include <string>

#include "edit/runtime/lens/lens_calibration_resolver.h"
#include "include/gpu/device_image.h"
#include "tools/develop/raw_file.h"

namespace varnix::develop {

enum class LensBackend { kCuda, kOpenCl };

// "cuda", "opencl", as the command line names them.
const char* LensBackendName(LensBackend backend);

struct LensCorrection {
  LensProfileStatus status = LensProfileStatus::InsufficientInput;
  std::string camera_model;  // the camera model as the database names it (empty when not found)
  std::string lens_maker;    // the database lens (empty when none)
  std::string lens_model;
  float crop_factor = 0.0f;
  LensCalibGpuParams params;  // bound to the image; meaningful when status is Resolved
  bool Resolved() const { return status == LensProfileStatus::Resolved; }
};

// "resolved", "nothing to apply", "insufficient metadata", "no lens database", "lens not found".
const char* LensStatusText(LensProfileStatus status);

// Finds the camera and the lens in the lensfun database and resolves every correction the lens has for
// an image of `extent`.
LensCorrection ResolveLensCorrection(const ShotMetadata& shot, cv::Size extent);

// Corrects `rgba` (CV_32FC4, linear) in place; the image may be replaced. The CUDA path queues on
// `stream`; the OpenCL path copies the image to the OpenCL device and back, and initialises the OpenCL
// runtime on first use.
void ApplyLensCorrection(gpu::DeviceImage& rgba, const LensCalibGpuParams& params, LensBackend backend,
                         gpu::DeviceStream* stream);

}  // namespace varnix::develop
