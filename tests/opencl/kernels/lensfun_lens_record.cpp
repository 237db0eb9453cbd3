/*
 * Builds, for one lensfun lens and shot, a kernel parameter record and lensfun's own modifier so
 * the two can be compared. The constructor loads the database and takes the first matching lens.
 * It interpolates distortion, TCA and vignetting at the shot's focal length (vignetting also at
 * aperture and distance), rescales the terms into focal-length units and binds the record to the
 * image size. The modifier is created last, with flags read from the record's apply fields. The
 * destructor frees the modifier, then the database that lens_ points into.
 */
#include "opencl/kernels/lensfun_lens_record.h"

#include <lensfun.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace varnix::test {
namespace {

// Diagonal of a full-frame sensor in mm.
constexpr double kFullFrameDiagonal = 43.26661682128906;

// Finite and strictly positive; zero, negative values, NaN and infinity all fail.
bool Valid(float v) { return std::isfinite(v) && v > 0.0f; }

// lensfun's terms use radius 1 = half the calibration frame's short side, while the record uses
// radius 1 = real focal length. Each term on r^N therefore gains q^N, with q = focal / half short
// side. A short side s with long side aspect·s gives a diagonal of s·hypot(aspect, 1). Missing
// crop, aspect or focal leaves the terms unchanged.
void RescaleDistortion(LensCalibGpuParams& p, const lfLens& lens, float real_focal) {
  if (!Valid(lens.CropFactor) || !Valid(lens.AspectRatio) || !Valid(real_focal)) return;
  const float half_short_side =
      static_cast<float>(kFullFrameDiagonal) / lens.CropFactor / std::hypot(lens.AspectRatio, 1.0f) * 0.5f;
  const float q = real_focal / half_short_side;
  float* k = p.distortion_terms;
  if (p.distortion_model == 1) {
    // Poly3 also folds in 1 / (1 - k)³. Example: k = 0.1 and q = 2 give 4 · 0.1 / 0.729 ≈ 0.549; k
    // = 1 is left as it is.
    if (std::fabs(1.0f - k[0]) > 1e-7f) k[0] = q * q / std::pow(1.0f - k[0], 3.0f) * k[0];
  } else if (p.distortion_model == 2) {
    // Example: q = 1.5 turns k0 = 0.02 into 0.045.
    k[0] *= q * q;
    k[1] *= q * q * q * q;
  } else if (p.distortion_model == 3) {
    const float d = 1.0f - k[0] - k[1] - k[2];
    // With d near zero the terms stay unscaled.
    if (std::fabs(d) <= 1e-7f) return;
    k[0] = q * q * q / std::pow(d, 4.0f) * k[0];
    k[1] = q * q / std::pow(d, 3.0f) * k[1];
    k[2] = q / (d * d) * k[2];
  }
}

}  // namespace

LensfunLens::LensfunLens(const std::string& database_dir, const LensShot& shot) : shot_(shot) {
  db_ = lf_db_new();
  // Each failure path destroys db_ before throwing, because the destructor does not run for a
  // constructor that throws.
  if (!lf_db_load_directory(db_, database_dir.c_str())) {
    lf_db_destroy(db_);
    throw std::runtime_error("lensfun: cannot load database " + database_dir);
  }
  const lfLens** lenses = lf_db_find_lenses_hd(db_, nullptr, shot.maker.c_str(), shot.model.c_str(), 0);
  if (lenses == nullptr || lenses[0] == nullptr) {
    lf_free(lenses);
    lf_db_destroy(db_);
    throw std::runtime_error("lensfun: lens not found: " + shot.model);
  }
  // lf_free releases only the returned array; the lens itself stays owned by db_.
  lens_ = lenses[0];
  lf_free(lenses);

  const lfLens& lens = *lens_;
  // The crop factor falls back to 1 when the database gives no valid one.
  const float crop = Valid(lens.CropFactor) ? lens.CropFactor : 1.0f;
  LensCalibGpuParams& p = record_;
  p.focal_length = shot.focal;
  p.crop_factor = crop;
  p.lens_center_x = lens.CenterX;
  p.lens_center_y = lens.CenterY;
  // Types outside the rectilinear-to-Thoby range become 0, which ReferenceWarpPositions treats as
  // no projection.
  p.lens_projection = lens.Type >= LF_RECTILINEAR && lens.Type <= LF_FISHEYE_THOBY ? static_cast<int>(lens.Type) : 0;

  float real_focal = shot.focal;
  lfLensCalibDistortion distortion{};
  if (lf_lens_interpolate_distortion(lens_, shot.focal, &distortion)) {
    lfLensCalibRealFocal rf{};
    // The real focal length replaces the nominal one only when lensfun supplies a valid value.
    if (lf_lens_interpolate_real_focal(lens_, shot.focal, &rf) && Valid(rf.RealFocal)) real_focal = rf.RealFocal;
    if (distortion.Model >= LF_DIST_MODEL_POLY3 && distortion.Model <= LF_DIST_MODEL_PTLENS) {
      p.distortion_model = static_cast<int>(distortion.Model);
      const float* t = distortion.Terms;
      // 1 / d becomes lensfun_scale_, taken from the raw terms before RescaleDistortion changes
      // them; poly5 has d = 1.
      const float d = distortion.Model == LF_DIST_MODEL_POLY3    ? 1.0f - t[0]
                      : distortion.Model == LF_DIST_MODEL_PTLENS ? 1.0f - t[0] - t[1] - t[2]
                                                                 : 1.0f;
      lensfun_scale_ = 1.0f / d;
      for (int i = 0; i < 3; ++i) p.distortion_terms[i] = distortion.Terms[i];
      RescaleDistortion(p, lens, real_focal);
      p.apply_distortion = 1;
    }
  }
  p.real_focal_length = real_focal;

  lfLensCalibTCA tca{};
  if (lf_lens_interpolate_tca(lens_, shot.focal, &tca) &&
      (tca.Model == LF_TCA_MODEL_LINEAR || tca.Model == LF_TCA_MODEL_POLY3)) {
    p.tca_model = static_cast<int>(tca.Model);
    for (int i = 0; i < 6; ++i) p.tca_terms[i] = tca.Terms[i];
    // lensfun's radius equals c times the record's rho. Terms on rho therefore gain c, and terms
    // on rho² gain c².
    if (tca.Model == LF_TCA_MODEL_POLY3 && Valid(lens.CropFactor) && Valid(lens.AspectRatio)) {
      const float e =
          static_cast<float>(kFullFrameDiagonal) / lens.CropFactor / std::hypot(lens.AspectRatio, 1.0f) * 0.5f;
      const float c = real_focal / e;
      p.tca_terms[2] *= c;
      p.tca_terms[3] *= c;
      p.tca_terms[4] *= c * c;
      p.tca_terms[5] *= c * c;
    }
    p.apply_tca = 1;
  }

  lfLensCalibVignetting vignetting{};
  // Vignetting needs a valid aperture and the PA model. Its radius is normalised to half the
  // diagonal, so g = (focal / half diagonal)² scales the r², r⁴ and r⁶ terms by g, g² and g³; a
  // ratio of 1.2 gives g = 1.44.
  if (Valid(shot.aperture) &&
      lf_lens_interpolate_vignetting(lens_, shot.focal, shot.aperture, shot.distance, &vignetting) &&
      vignetting.Model == LF_VIGNETTING_MODEL_PA) {
    p.vignetting_model = 1;
    const float half_diagonal = static_cast<float>(kFullFrameDiagonal) / crop * 0.5f;
    const float g = (real_focal / half_diagonal) * (real_focal / half_diagonal);
    p.vignetting_terms[0] = vignetting.Terms[0] * g;
    p.vignetting_terms[1] = vignetting.Terms[1] * g * g;
    p.vignetting_terms[2] = vignetting.Terms[2] * g * g * g;
    p.apply_vignetting = 1;
  }

  // Bind to the image size.
  const double w1 = shot.width < 2 ? 1.0 : shot.width - 1.0;
  // Extents between the outer pixel centres, at least 1, so one-pixel images give no zero.
  const double h1 = shot.height < 2 ? 1.0 : shot.height - 1.0;
  const double rf = Valid(real_focal) ? real_focal : 1.0;
  // Converts pixels to focal-length units: millimetres per pixel divided by the focal length.
  // Example: crop 1, 6000×4000 and focal 50 give 43.27 / 7211.1 ≈ 0.0060 mm per pixel and s ≈
  // 1.2e-4.
  const double s = kFullFrameDiagonal / crop / std::hypot(w1 + 1.0, h1 + 1.0) / rf;
  p.width = p.crop_frame_width = shot.width;
  p.height = p.crop_frame_height = shot.height;
  p.norm_scale = static_cast<float>(s);
  p.inv_norm_scale = static_cast<float>(1.0 / s);
  const double m = std::min(w1, h1) * 0.5;
  // Lens-centre offsets are in units of half the shorter extent and are added to the image centre.
  // The sum is premultiplied by s to match Normalized.
  p.center_x = static_cast<float>((p.lens_center_x * m + w1 * 0.5) * s);
  p.center_y = static_cast<float>((p.lens_center_y * m + h1 * 0.5) * s);

  // Scale 1.0f and the lens's own type as target, so lensfun changes neither projection nor size.
  modifier_ = lf_modifier_new(lens_, crop, shot.width, shot.height);
  int flags = 0;
  if (p.apply_vignetting) flags |= LF_MODIFY_VIGNETTING;
  if (p.apply_distortion) flags |= LF_MODIFY_DISTORTION;
  if (p.apply_tca) flags |= LF_MODIFY_TCA;
  lf_modifier_initialize(modifier_, lens_, LF_PF_F32, shot.focal, shot.aperture, shot.distance, 1.0f, lens.Type, flags,
                         false);
}

LensCalibGpuParams LensfunLens::WithLensfunConventions(const LensCalibGpuParams& record) const {
  LensCalibGpuParams p = record;
  p.scale = lensfun_scale_;
  // Sizes below 2 are raised to 2 so hypot(w - 1, h - 1) is never 0; for 6000×4000 the ratio is
  // about 1.0002. The centre is stored premultiplied, so it takes the same ratio and stays on the
  // same pixel.
  const double w = std::max(shot_.width, 2), h = std::max(shot_.height, 2);
  const double ratio = std::hypot(w, h) / std::hypot(w - 1.0, h - 1.0);
  p.norm_scale = static_cast<float>(p.norm_scale * ratio);
  p.inv_norm_scale = 1.0f / p.norm_scale;
  p.center_x = static_cast<float>(p.center_x * ratio);
  p.center_y = static_cast<float>(p.center_y * ratio);
  return p;
}

// The modifier goes before the database it was built from.
LensfunLens::~LensfunLens() {
  lf_modifier_destroy(modifier_);
  lf_db_destroy(db_);
}

}  // namespace varnix::test
