/*
 * Resolves the shot's lens correction, then applies it on one of two GPU paths.
 * ResolveLensCorrection looks the camera up in the lensfun database to swap LibRaw's names for the
 * database's own and to learn the crop factor. It then asks LensCalibrationResolver for the
 * profile status, and for image-bound parameters only when that status is Resolved.
 * ApplyLensCorrection hands those parameters to the CUDA calibration, or to CorrectOnOpenCl, which
 * moves the image through host memory into an OpenCL buffer and back.
 */
#include "tools/develop/lens_stage.h"

#include <CL/cl.h>

#include <stdexcept>
#include <vector>

#include "edit/runtime/lens/cuda/cuda_lens_calibration.h"
#include "edit/runtime/lens/lens_database.h"
#include "edit/runtime/lens/opencl/opencl_image.h"
#include "edit/runtime/lens/opencl/opencl_lens_calibration.h"
#include "opencl/context/devicore.h"
#include "opencl/programs/opencl_runtime.h"

namespace varnix::develop {
namespace {

// Turns a failed OpenCL status into a runtime_error naming the call and its numeric code, so the
// OpenCL path fails by exception rather than going on with a bad buffer.
void CheckCl(cl_int error, const char* call) {
  if (error != CL_SUCCESS)
    throw std::runtime_error(std::string("OpenCL lens path: ") + call + " failed with error " + std::to_string(error));
}

void CorrectOnOpenCl(gpu::DeviceImage& rgba, const LensCalibGpuParams& params, gpu::DeviceStream* stream) {
  // The runtime is initialised once per process, on the first call; the comma expression only
  // gives the static a value so the call can sit in its initialiser.
  static const bool initialised = (InitializeOpenClRuntime(OpenClInitializationOptions{}), true);
  static_cast<void>(initialised);
  cv::Mat host;
  // With a stream, the download is queued on it, and the wait makes sure `host` is filled before
  // the OpenCL copy reads it.
  if (stream != nullptr) {
    rgba.download(host, *stream);
    stream->waitForCompletion();
  } else {
    rgba.download(host);
  }
  // Both transfers below are blocking (CL_TRUE), so `host` and `corrected` are finished with
  // before the function returns.
  const cl_command_queue queue = Devicore::Instance().Queue();
  opencl::OpenClImage image;
  image.Create(host.cols, host.rows, host.type());
  // The byte count is pixels times element size: a 4000 x 3000 CV_32FC4 image is 12,000,000 x 16 =
  // 192,000,000 bytes.
  CheckCl(clEnqueueWriteBuffer(queue, image.buffer(), CL_TRUE, 0, host.total() * host.elemSize(), host.data, 0, nullptr,
                               nullptr),
          "clEnqueueWriteBuffer");
  OpenCL::Geometry::ApplyLensCalibration(image, params);
  // Sized from the OpenCL image as it stands after the correction, so the read-back matches what
  // the buffer holds.
  cv::Mat corrected(image.height(), image.width(), image.type());
  CheckCl(clEnqueueReadBuffer(queue, image.buffer(), CL_TRUE, 0, corrected.total() * corrected.elemSize(),
                              corrected.data, 0, nullptr, nullptr),
          "clEnqueueReadBuffer");
  if (stream != nullptr) {
    rgba.upload(corrected, *stream);
  } else {
    rgba.upload(corrected);
  }
}

}  // namespace

// Any value other than kCuda names "opencl".
const char* LensBackendName(LensBackend backend) { return backend == LensBackend::kCuda ? "cuda" : "opencl"; }

const char* LensStatusText(LensProfileStatus status) {
  switch (status) {
    case LensProfileStatus::Resolved: return "resolved";
    case LensProfileStatus::NothingToApply: return "nothing to apply";
    case LensProfileStatus::InsufficientInput: return "insufficient metadata";
    case LensProfileStatus::DatabaseUnavailable: return "no lens database";
    case LensProfileStatus::LensNotFound: return "lens not found";
  }
  return "unknown";
}

LensCorrection ResolveLensCorrection(const ShotMetadata& shot, cv::Size extent) {
  // The crop factor starts at zero and is set below only when the database knows the camera.
  LensInputMeta meta{shot.camera_maker,
                     shot.camera_model,
                     shot.lens_maker,
                     shot.lens_model,
                     shot.focal_length,
                     shot.aperture,
                     shot.focus_distance,
                     0.0f,
                     0.0f,
                     false};
  LensCorrection correction;
  // The database's own names of the camera, which its exact search (the resolver's) accepts: LibRaw
  // normalises makers and drops them from models, the database keeps what the cameras write.
  if (const lfDatabase* db = lens::GetDatabase({})) {
    // Flags 0; only the first match is used, and the returned array is released with lf_free
    // either way.
    const lfCamera** cameras = lf_db_find_cameras_ext(db, shot.camera_maker.c_str(), shot.camera_model.c_str(), 0);
    if (cameras != nullptr && cameras[0] != nullptr) {
      meta.camera_maker = cameras[0]->Maker;
      // correction.camera_model stays empty when no camera matches.
      meta.camera_model = correction.camera_model = cameras[0]->Model;
      meta.crop_factor = cameras[0]->CropFactor;
    }
    lf_free(cameras);
  }
  const LensProfileResolution profile = LensCalibrationResolver::ResolveProfile(meta, LensCorrectionSettings{}, {});
  correction.status = profile.status;
  correction.lens_maker = profile.lens_maker;
  correction.lens_model = profile.lens_model;
  correction.crop_factor = meta.crop_factor;
  // Every status other than Resolved returns here, leaving params at its default.
  if (!correction.Resolved()) return correction;

  // The editor host's entry point, with lens correction switched on and everything else as default.
  DevelopPayload payload;
  payload.lens_correction_enabled = true;
  // Built from `meta`, so the resolver sees the database's camera names and crop factor, not
  // LibRaw's.
  const RawRuntimeColorContext context{meta.camera_maker, meta.camera_model, meta.lens_maker,     meta.lens_model,
                                       meta.focal_length, meta.aperture,     meta.focus_distance, 0.0f,
                                       meta.crop_factor};
  const auto params = LensCalibrationResolver::Resolve(payload, context, {extent.width, extent.height}, {});
  // A profile that resolved but yields no parameters is an error, not a status.
  if (!params) throw std::runtime_error("lens correction: the resolved profile did not bind to the image");
  correction.params = *params;
  return correction;
}

void ApplyLensCorrection(gpu::DeviceImage& rgba, const LensCalibGpuParams& params, LensBackend backend,
                         gpu::DeviceStream* stream) {
  // Any backend other than kCuda takes the OpenCL path.
  if (backend == LensBackend::kCuda) {
    CUDA::ApplyLensCalibration(rgba, params, stream);
  } else {
    CorrectOnOpenCl(rgba, params, stream);
  }
}

}  // namespace varnix::develop
