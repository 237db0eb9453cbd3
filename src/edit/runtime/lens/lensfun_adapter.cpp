#include "edit/runtime/lens/lensfun_adapter.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace varnix::lens::lensfun {
namespace {

// This lensfun keeps the radius of half the calibration frame's shorter side fixed (poly3: 1 - k1 + k1 r^2
// is 1 at r = 1); the newer library keeps the centre fixed. Between the two lies the factor d, the slope
// of the distortion at the centre: 0.3's corrected image is the newer one magnified by 1 / d.
float CentreSlope(const lfLensCalibDistortion& calib) {
  const float* t = calib.Terms;
  switch (calib.Model) {
    case LF_DIST_MODEL_POLY3: return 1.0f - t[0];
    case LF_DIST_MODEL_PTLENS: return 1.0f - t[0] - t[1] - t[2];
    default: return 1.0f;
  }
}

}  // namespace

lfDatabase* DbCreate() { return lf_db_new(); }

int DbLoadPath(lfDatabase* db, const char* directory) { return lf_db_load_directory(db, directory) ? 0 : -1; }

void DbDestroy(lfDatabase* db) {
  if (db != nullptr) lf_db_destroy(db);
}

const lfCamera** FindCameras(const lfDatabase* db, const char* maker, const char* model) {
  return lf_db_find_cameras(db, maker, model);
}

const lfCamera** FindCamerasExt(const lfDatabase* db, const char* maker, const char* model, int flags) {
  return lf_db_find_cameras_ext(db, maker, model, flags);
}

const lfLens** FindLenses(const lfDatabase* db, const lfCamera* camera, const char* maker, const char* model,
                          int flags) {
  return lf_db_find_lenses_hd(db, camera, maker, model, flags);
}

bool InterpolateDistortion(const lfLens* lens, float /*crop*/, float focal, DistortionCalibration& out) {
  lfLensCalibDistortion calib{};
  if (!lf_lens_interpolate_distortion(lens, focal, &calib)) return false;
  out = {};
  out.model = calib.Model;
  std::copy(std::begin(calib.Terms), std::end(calib.Terms), out.terms);
  // Without a calibrated real focal length the newer library (and this one's own modifier) take the
  // focal length at which the distortion's centre slope is 1.
  lfLensCalibRealFocal real{};
  out.real_focal = lf_lens_interpolate_real_focal(lens, focal, &real) ? real.RealFocal : focal * CentreSlope(calib);
  out.calib_crop_factor = lens->CropFactor;
  out.calib_aspect_ratio = lens->AspectRatio;
  return true;
}

bool InterpolateTca(const lfLens* lens, float /*crop*/, float focal, TcaCalibration& out) {
  lfLensCalibTCA calib{};
  if (!lf_lens_interpolate_tca(lens, focal, &calib)) return false;
  out = {};
  out.model = calib.Model;
  std::copy(std::begin(calib.Terms), std::end(calib.Terms), out.terms);
  out.calib_crop_factor = lens->CropFactor;
  out.calib_aspect_ratio = lens->AspectRatio;
  return true;
}

bool InterpolateVignetting(const lfLens* lens, float /*crop*/, float focal, float aperture, float distance,
                           VignettingCalibration& out) {
  lfLensCalibVignetting calib{};
  if (!lf_lens_interpolate_vignetting(lens, focal, aperture, distance, &calib)) return false;
  out = {};
  out.model = calib.Model;
  std::copy(std::begin(calib.Terms), std::end(calib.Terms), out.terms);
  return true;
}

bool InterpolateCrop(const lfLens* lens, float /*crop*/, float focal, CropCalibration& out) {
  lfLensCalibCrop calib{};
  if (!lf_lens_interpolate_crop(lens, focal, &calib)) return false;
  out = {};
  out.mode = calib.CropMode;
  std::copy(std::begin(calib.Crop), std::end(calib.Crop), out.crop);
  return true;
}

float AutoScale(const lfLens* lens, float focal, float crop, int width, int height, bool distortion, bool tca,
                bool projection, int target_projection) {
  lfModifier* modifier = lf_modifier_new(lens, crop, width, height);
  if (modifier == nullptr) return std::numeric_limits<float>::quiet_NaN();
  int flags = 0;
  if (distortion) flags |= LF_MODIFY_DISTORTION;
  if (tca) flags |= LF_MODIFY_TCA;
  if (projection) flags |= LF_MODIFY_GEOMETRY;
  const auto target = projection ? static_cast<lfLensType>(target_projection) : lens->Type;
  lf_modifier_initialize(modifier, lens, LF_PF_F32, focal, 0.0f, 1000.0f, 1.0f, target, flags, false);
  float scale = lf_modifier_get_auto_scale(modifier, false);
  lf_modifier_destroy(modifier);
  // The scale that hides the borders of this lensfun's image is 1 / d too large (or small) for the
  // centre-fixed correction that the newer library and the record apply.
  lfLensCalibDistortion calib{};
  if (distortion && lf_lens_interpolate_distortion(lens, focal, &calib)) {
    const float slope = CentreSlope(calib);
    scale = slope > 0.0f ? scale / slope : std::numeric_limits<float>::quiet_NaN();
  }
  return scale;
}

}  // namespace varnix::lens::lensfun
