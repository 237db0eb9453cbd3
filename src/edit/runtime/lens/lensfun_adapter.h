// The one place that speaks to the linked lensfun (0.3 series). It offers the newer calls the resolver
// is written against: creation and loading with status codes, lens search with a camera, calibration
// interpolation that also reports the calibration's real focal length, crop factor and aspect ratio,
// and the automatic scale of a modifier.
#pragma once

#include <lensfun.h>

namespace varnix::lens::lensfun {

lfDatabase* DbCreate();
// 0 on success.
int DbLoadPath(lfDatabase* db, const char* directory);
void DbDestroy(lfDatabase* db);

const lfCamera** FindCameras(const lfDatabase* db, const char* maker, const char* model);
const lfCamera** FindCamerasExt(const lfDatabase* db, const char* maker, const char* model, int flags);
const lfLens** FindLenses(const lfDatabase* db, const lfCamera* camera, const char* maker, const char* model,
                          int flags);

struct DistortionCalibration {
  int model = LF_DIST_MODEL_NONE;
  float terms[5] = {};
  float real_focal = 0.0f;  // calibrated, else focal x d (the distortion's slope at the centre)
  float calib_crop_factor = 0.0f;
  float calib_aspect_ratio = 0.0f;
};

struct TcaCalibration {
  int model = LF_TCA_MODEL_NONE;
  float terms[12] = {};
  float calib_crop_factor = 0.0f;
  float calib_aspect_ratio = 0.0f;
};

struct VignettingCalibration {
  int model = LF_VIGNETTING_MODEL_NONE;
  float terms[3] = {};
};

struct CropCalibration {
  int mode = LF_NO_CROP;
  float crop[4] = {};
};

// `crop` is the image's crop factor; this lensfun interpolates per lens, so it only matters to newer
// versions and is accepted for their sake.
bool InterpolateDistortion(const lfLens* lens, float crop, float focal, DistortionCalibration& out);
bool InterpolateTca(const lfLens* lens, float crop, float focal, TcaCalibration& out);
bool InterpolateVignetting(const lfLens* lens, float crop, float focal, float aperture, float distance,
                           VignettingCalibration& out);
bool InterpolateCrop(const lfLens* lens, float crop, float focal, CropCalibration& out);

// The automatic scale, as the newer library means it (borders hidden for the centre-fixed distortion
// the record applies), for an F32 image of width x height with the given corrections; a negative or
// non-finite result when lensfun could not give one.
float AutoScale(const lfLens* lens, float focal, float crop, int width, int height, bool distortion, bool tca,
                bool projection, int target_projection);

}  // namespace varnix::lens::lensfun
