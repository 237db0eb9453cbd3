/*
 * Turns a shot's metadata and the user's lens-correction settings into one LensCalibGpuParams
 * record for the correction kernels. Resolve copies the develop payload and colour context into a
 * LensInputMeta and a LensCorrectionSettings. ResolveProfile then finds the lens in the cached
 * database and interpolates its distortion, TCA, vignetting and crop calibrations at the shot's
 * focal length. It rescales their terms into the kernels' units and decides which corrections
 * apply. BindImageExtent must run after it, because it reads the crop factor, real focal length,
 * lens centre and apply flags that ResolveProfile stored. Auto-scale is computed first on a square
 * probe frame, then again on the real frame, and may be raised further until the border is hidden.
 */
#include "edit/runtime/lens/lens_calibration_resolver.h"

#include <utf8.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>

#include "edit/runtime/lens/lens_database.h"
#include "edit/runtime/lens/lensfun_adapter.h"
#include "include/edit/runtime/lens_calib_math.h"

namespace varnix {
namespace fs = std::filesystem;
using lens::IsValidNumber;

namespace {

// Diagonal of a 36 x 24 mm frame: crop factors and normalised units are measured against it.
constexpr float kFullFrameDiagonalMm = 43.266617f;
// Square frame used for auto-scale while the real image size is still unknown; BindImageExtent
// replaces that result with one computed for the real width and height.
constexpr int kAutoScaleProbeSize = 4096;

// Reads each wchar_t as one UTF-32 code point and encodes the path as UTF-8; an invalid code point
// becomes a system_error with illegal_byte_sequence instead of a utf8 exception.
fs::path WidePath(const std::wstring& wide) {
  std::string utf8;
  try {
    utf8::utf32to8(wide.begin(), wide.end(), std::back_inserter(utf8));
  } catch (const utf8::exception&) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                            "LensCalibrationResolver: database path is not valid Unicode");
  }
  return fs::path(utf8);
}

// Inverse of WidePath: malformed UTF-8 in the payload's path throws before any database lookup.
std::wstring WideText(const std::string& utf8) {
  std::wstring wide;
  try {
    utf8::utf8to32(utf8.begin(), utf8.end(), std::back_inserter(wide));
  } catch (const utf8::exception&) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                            "LensCalibrationResolver: database path is not valid UTF-8");
  }
  return wide;
}

// Calibration terms are stated for coordinates in units of half the shorter side of the calibration
// sensor; the kernels measure in units of the real focal length.
void RescaleDistortionTerms(lens::lensfun::DistortionCalibration& calib, float real_focal) {
  const float k = calib.calib_crop_factor;
  const float r = calib.calib_aspect_ratio;
  if (!IsValidNumber(k) || !IsValidNumber(r) || !IsValidNumber(real_focal)) return;
  // Half the shorter side of the calibration sensor in mm. For crop 1.5 and aspect 1.5: 43.2666 /
  // 1.5 = 28.84, hypot(1.5, 1) = 1.803, 28.84 / 1.803 = 16.0, halved gives 8.0 mm.
  const float half_short_side = kFullFrameDiagonalMm / k / std::hypot(r, 1.0f) * 0.5f;
  if (!IsValidNumber(half_short_side)) return;
  // Ratio of the two units; with real_focal 24 mm and the 8 mm above, q = 3.
  const float q = real_focal / half_short_side;
  float* t = calib.terms;
  switch (calib.model) {
    case LF_DIST_MODEL_POLY3:
      // The single POLY3 term becomes q² · t0 / (1 − t0)³; it is left unchanged when 1 − t0 is
      // within 1e-7 of zero, since the division would blow up.
      if (std::fabs(1.0f - t[0]) > 1e-7f) t[0] = q * q / ((1.0f - t[0]) * (1.0f - t[0]) * (1.0f - t[0])) * t[0];
      break;
    case LF_DIST_MODEL_POLY5:
      // POLY5 terms scale by q squared and q to the fourth; no other normalisation is applied.
      t[0] *= q * q;
      t[1] *= q * q * q * q;
      break;
    case LF_DIST_MODEL_PTLENS: {
      // PTLENS divides by powers of d = 1 − a − b − c as well as multiplying by powers of q; a d
      // near zero leaves all three terms untouched.
      const float d = 1.0f - t[0] - t[1] - t[2];
      if (std::fabs(d) <= 1e-7f) break;
      t[0] = q * q * q / (d * d * d * d) * t[0];
      t[1] = q * q / (d * d * d) * t[1];
      t[2] = q / (d * d) * t[2];
      break;
    }
    // Any other model keeps its terms as interpolated; ResolveProfile later drops models outside
    // POLY3..PTLENS.
    default: break;
  }
}

// Only called for POLY3 TCA. Terms 0 and 1 keep their values, terms 2 and 3 scale by c, and terms
// 4 and 5 by c squared, with c measured against the same half short side as distortion.
void RescaleTcaTerms(lens::lensfun::TcaCalibration& calib, float real_focal) {
  const float crop = calib.calib_crop_factor;
  const float aspect = calib.calib_aspect_ratio;
  const float e = IsValidNumber(crop) && IsValidNumber(aspect)
                      ? kFullFrameDiagonalMm / crop / std::hypot(aspect, 1.0f) * 0.5f
                      : 0.0f;
  if (!IsValidNumber(e)) return;
  const float c = real_focal / e;
  calib.terms[2] *= c;
  calib.terms[3] *= c;
  calib.terms[4] *= c * c;
  calib.terms[5] *= c * c;
}

void RescaleVignettingTerms(lens::lensfun::VignettingCalibration& calib, float real_focal, float crop) {
  if (!IsValidNumber(real_focal) || !IsValidNumber(crop)) return;
  // Unlike distortion and TCA, this uses half the sensor diagonal and ignores the aspect ratio.
  // For crop 1 and real_focal 21.63 mm, the ratio is 1, so g = 1 and the terms stay unchanged.
  float g = kFullFrameDiagonalMm / crop * 0.5f;
  g = (real_focal / g) * (real_focal / g);
  // The three PA terms scale by g, g² and g³ in turn.
  calib.terms[0] *= g;
  calib.terms[1] *= g * g;
  calib.terms[2] *= g * g * g;
}

float AutomaticScale(const lfLens* lens, float focal, float crop, int width, int height, bool distortion, bool tca,
                     bool projection, int target_projection) {
  // Returns 1 when no geometric correction is on, or when focal or crop is invalid; an invalid
  // result from lensfun's AutoScale also falls back to 1.
  if (!IsValidNumber(focal) || !IsValidNumber(crop) || !(distortion || tca || projection)) return 1.0f;
  const float scale =
      lens::lensfun::AutoScale(lens, focal, crop, width, height, distortion, tca, projection, target_projection);
  return IsValidNumber(scale) ? scale : 1.0f;
}

// How far (in pixels) the output frame's border samples outside the source frame, in any colour; at
// most 0 when every border is hidden.
float BorderOvershoot(const LensCalibGpuParams& p) {
  // right and bottom are the last pixel indices, so a source position exactly on the last column
  // is still inside.
  const float right = static_cast<float>(p.width - 1);
  const float bottom = static_cast<float>(p.height - 1);
  float worst = -std::numeric_limits<float>::infinity();
  // Each border pixel is warped once, and the red, green and blue source positions each add their
  // distance beyond the nearest edge; a position inside the frame gives a negative value.
  const auto sample = [&](int x, int y) {
    const lens_math::LensSourcePositions s =
        lens_math::LensWarpSourcePositions(static_cast<float>(x), static_cast<float>(y), &p);
    for (const lens_math::LensPoint& pos : {s.red, s.green, s.blue}) {
      worst = std::max({worst, -pos.x, pos.x - right, -pos.y, pos.y - bottom});
    }
  };
  // Corners are sampled twice, which cannot change a maximum.
  for (int x = 0; x < p.width; ++x) {
    sample(x, 0);
    sample(x, p.height - 1);
  }
  for (int y = 0; y < p.height; ++y) {
    sample(0, y);
    sample(p.width - 1, y);
  }
  return worst;
}

// lensfun looks for the scale at the corners and the middles of the edges only; where a distortion's
// extreme lies between them, part of the border stays visible. Raise the scale until the whole border
// is hidden (each step enlarges by the overshoot over half the shorter side, which the radius to any
// border point exceeds, so it never passes the smallest hiding scale by more than the last step).
void RaiseScaleToHideBorders(LensCalibGpuParams& p) {
  // Projection is excluded, as are records with neither distortion nor TCA, and frames too small
  // to have an interior half side.
  if (p.apply_projection || !(p.apply_distortion || p.apply_tca) || p.width < 2 || p.height < 2) return;
  // For 6000 × 4000, half_short_side = 0.5 · 3999 = 1999.5 px.
  const float half_short_side = 0.5f * static_cast<float>(std::min(p.width, p.height) - 1);
  constexpr float kMarginPx = 0.01f;
  // At most eight rounds; the border can still overshoot slightly after the last one.
  for (int step = 0; step < 8; ++step) {
    const float overshoot = BorderOvershoot(p);
    // Stops as soon as nothing overshoots; the negated test also stops on NaN.
    if (!(overshoot > 0.0f)) return;
    // An overshoot of 20 px on 6000 × 4000 multiplies scale by 1 + 20.01 / 1999.5 ≈ 1.010.
    p.scale *= 1.0f + (overshoot + kMarginPx) / half_short_side;
  }
}

int32_t ProjectionOfLens(const lfLens* lens) {
  // Lens Type values 1 through 8 pass through unchanged as projection codes; anything else becomes
  // 0, which ResolveProfile never treats as a projection to convert from.
  const int type = static_cast<int>(lens->Type);
  return type >= 1 && type <= 8 ? type : 0;
}

}  // namespace

LensCalibProjectionType ParseLensProjectionName(std::string_view name) {
  // Normalises a copy before an exact table match, so "Fisheye-Thoby" and "fisheye thoby" both
  // become "fisheye_thoby".
  std::string key(name);
  for (char& c : key) {
    if (c == '-' || c == ' ') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  using P = LensCalibProjectionType;
  // The short names are aliases for the same fisheye types as their fisheye_ forms.
  static constexpr std::pair<std::string_view, P> kNames[] = {
      {"rectilinear", P::Rectilinear},
      {"fisheye", P::Fisheye},
      {"panoramic", P::Panoramic},
      {"equirectangular", P::Equirectangular},
      {"fisheye_orthographic", P::FisheyeOrthographic},
      {"orthographic", P::FisheyeOrthographic},
      {"fisheye_stereographic", P::FisheyeStereographic},
      {"stereographic", P::FisheyeStereographic},
      {"fisheye_equisolid", P::FisheyeEquisolid},
      {"equisolid", P::FisheyeEquisolid},
      {"fisheye_thoby", P::FisheyeThoby},
      {"thoby", P::FisheyeThoby},
  };
  for (const auto& [text, type] : kNames) {
    if (key == text) return type;
  }
  return P::Unknown;
}

fs::path LensCalibrationResolver::DefaultDatabasePath() { return lens::DefaultDatabaseSearch(); }

void LensCalibrationResolver::PreloadDatabase(const fs::path& configured) {
  try {
    // Loads into the shared cache so a later GetDatabase call with the same resolved path finds it
    // ready.
    lens::GetDatabase(configured);
  } catch (const std::exception&) {
    // Preloading is an optimisation; the first real use reports nothing either.
  }
}

std::optional<LensProfileName> LensCalibrationResolver::ShotLensProfile(const LensInputMeta& meta,
                                                                        const fs::path& configured) {
  // Needs at least one model name; a shot with neither is never looked up.
  if (meta.lens_model.empty() && meta.camera_model.empty()) return std::nullopt;
  const lfDatabase* db = lens::GetDatabase(configured);
  if (db == nullptr) return std::nullopt;
  const lens::CameraAndLens found = lens::FindCameraAndLens(db, meta);
  if (found.lens == nullptr) return std::nullopt;
  // Null maker or model strings in the database become empty strings.
  return LensProfileName{found.lens->Maker ? found.lens->Maker : "", found.lens->Model ? found.lens->Model : ""};
}

LensProfileResolution LensCalibrationResolver::ResolveProfile(const LensInputMeta& meta,
                                                              const LensCorrectionSettings& settings,
                                                              dng::WarpCorrections warps) {
  // The default status, InsufficientInput, is what an invalid focal length or missing model names
  // return.
  LensProfileResolution resolution;
  const float focal = meta.focal_length;
  if (!IsValidNumber(focal) || (meta.lens_model.empty() && meta.camera_model.empty())) return resolution;

  // An empty database_path converts to an empty fs::path, which GetDatabase resolves through the
  // default search.
  const lfDatabase* db = lens::GetDatabase(WidePath(settings.database_path));
  if (db == nullptr) {
    resolution.status = LensProfileStatus::DatabaseUnavailable;
    return resolution;
  }
  const lens::CameraAndLens found = lens::FindCameraAndLens(db, meta);
  if (found.lens == nullptr) {
    // Without a lens model the lookup could only have succeeded through a fixed-lens camera, so
    // the missing input is reported rather than a missing lens.
    resolution.status =
        meta.lens_model.empty() ? LensProfileStatus::InsufficientInput : LensProfileStatus::LensNotFound;
    return resolution;
  }
  const lfLens* lens = found.lens;

  // The database camera's crop factor wins over the shot's, and 1 (full frame) is used when
  // neither is valid.
  float crop = 1.0f;
  if (found.camera != nullptr && IsValidNumber(found.camera->CropFactor)) {
    crop = found.camera->CropFactor;
  } else if (IsValidNumber(meta.crop_factor)) {
    crop = meta.crop_factor;
  }

  lens::lensfun::DistortionCalibration distortion;
  const bool has_distortion = lens::lensfun::InterpolateDistortion(lens, crop, focal, distortion);
  // TCA and vignetting rescaling reuse this value, so distortion must be interpolated first;
  // without a distortion calibration the nominal focal length stands in.
  float real_focal = focal;
  if (has_distortion) {
    if (IsValidNumber(distortion.real_focal)) real_focal = distortion.real_focal;
    RescaleDistortionTerms(distortion, real_focal);
  }

  lens::lensfun::TcaCalibration tca;
  const bool has_tca = lens::lensfun::InterpolateTca(lens, crop, focal, tca);
  // Only POLY3 TCA is rescaled; LINEAR terms are copied as interpolated.
  if (has_tca && IsValidNumber(real_focal) && tca.model == LF_TCA_MODEL_POLY3) RescaleTcaTerms(tca, real_focal);

  lens::lensfun::VignettingCalibration vignetting;
  bool has_vignetting = false;
  // Vignetting depends on aperture, so it is only looked up when the aperture is valid; an invalid
  // focus distance is replaced by 1000.0f.
  if (IsValidNumber(meta.aperture)) {
    const float distance = IsValidNumber(meta.focus_distance) ? meta.focus_distance : 1000.0f;
    has_vignetting = lens::lensfun::InterpolateVignetting(lens, crop, focal, meta.aperture, distance, vignetting);
    if (has_vignetting && vignetting.model == LF_VIGNETTING_MODEL_PA) {
      RescaleVignettingTerms(vignetting, real_focal, crop);
    }
  }

  lens::lensfun::CropCalibration crop_calib;
  // Crop calibrations in any mode other than rectangle or circle are ignored.
  const bool crop_usable = lens::lensfun::InterpolateCrop(lens, crop, focal, crop_calib) &&
                           (crop_calib.mode == LF_CROP_RECTANGLE || crop_calib.mode == LF_CROP_CIRCLE);

  LensCalibGpuParams& p = resolution.params;
  p.focal_length = focal;
  p.real_focal_length = real_focal;
  p.crop_factor = crop;
  p.lens_center_x = lens->CenterX;
  p.lens_center_y = lens->CenterY;
  p.lens_projection = ProjectionOfLens(lens);
  // With projection switched off the target is 0, which keeps apply_projection false below.
  p.target_projection =
      settings.projection ? static_cast<int32_t>(ParseLensProjectionName(settings.projection_name)) : 0;
  const bool distortion_model_known =
      has_distortion && distortion.model >= LF_DIST_MODEL_POLY3 && distortion.model <= LF_DIST_MODEL_PTLENS;
  if (distortion_model_known) {
    p.distortion_model = distortion.model;
    std::copy(std::begin(distortion.terms), std::end(distortion.terms), p.distortion_terms);
  }
  const bool tca_model_known = has_tca && (tca.model == LF_TCA_MODEL_LINEAR || tca.model == LF_TCA_MODEL_POLY3);
  if (tca_model_known) {
    p.tca_model = tca.model;
    std::copy(std::begin(tca.terms), std::end(tca.terms), p.tca_terms);
  }
  const bool vignetting_pa = has_vignetting && vignetting.model == LF_VIGNETTING_MODEL_PA;
  if (vignetting_pa) {
    // vignetting_model 1 is only ever set for the PA model.
    p.vignetting_model = 1;
    std::copy(std::begin(vignetting.terms), std::end(vignetting.terms), p.vignetting_terms);
  }
  if (crop_usable) {
    p.crop_mode = crop_calib.mode;
    std::copy(std::begin(crop_calib.crop), std::end(crop_calib.crop), p.crop);
  }
  p.manual_scale = settings.manual_scale;
  // Manual scale takes precedence, so both flags are never true in the record.
  p.auto_scale = settings.auto_scale && !settings.manual_scale;
  p.manual_scale_value = settings.scale;
  p.reserved_flag = settings.reserved_flag;

  // A geometric warp already present in the raw suppresses everything except vignetting; a
  // chromatic one suppresses only TCA.
  const bool geometric_warp = warps.geometric != 0;
  const bool chromatic_warp = warps.chromatic != 0;
  p.apply_vignetting = settings.vignetting && vignetting_pa;
  p.apply_distortion = !geometric_warp && settings.distortion && distortion_model_known;
  p.apply_tca = !geometric_warp && !chromatic_warp && settings.tca && tca_model_known;
  p.apply_projection =
      !geometric_warp && settings.projection && p.target_projection != 0 && p.target_projection != p.lens_projection;
  p.apply_crop = !geometric_warp && settings.crop && crop_usable;
  p.apply_circle_crop = p.apply_crop && p.crop_mode == LF_CROP_CIRCLE;

  float scale = 1.0f;
  // A manual scale with an invalid value falls through to auto-scale when that is on, otherwise to
  // 1.
  if (settings.manual_scale && IsValidNumber(settings.scale)) {
    scale = settings.scale;
  } else if (settings.auto_scale) {
    // Runs on the square probe frame; BindImageExtent recomputes the scale for the real size.
    scale = AutomaticScale(lens, focal, crop, kAutoScaleProbeSize, kAutoScaleProbeSize, p.apply_distortion, p.apply_tca,
                           p.apply_projection, p.target_projection);
  }
  p.scale = IsValidNumber(scale) ? scale : 1.0f;

  const bool others_for_distortion = p.apply_vignetting || p.apply_tca || p.apply_projection || p.apply_crop;
  const bool others_for_vignetting = p.apply_distortion || p.apply_tca || p.apply_projection || p.apply_crop;
  // Each _only flag marks a record where that correction is the single one applied.
  p.distortion_only = p.apply_distortion && !others_for_distortion;
  p.vignetting_only = p.apply_vignetting && !others_for_vignetting;

  resolution.meta = meta;
  resolution.lens_maker = lens->Maker ? lens->Maker : "";
  resolution.lens_model = lens->Model ? lens->Model : "";
  const bool any = p.apply_vignetting || p.apply_distortion || p.apply_tca || p.apply_projection || p.apply_crop;
  // A lens found with every correction switched off or suppressed reports NothingToApply, which
  // Resolve turns into an empty result.
  resolution.status = any ? LensProfileStatus::Resolved : LensProfileStatus::NothingToApply;
  return resolution;
}

void LensCalibrationResolver::BindImageExtent(const LensInputMeta& meta, const fs::path& configured,
                                              LensCalibGpuParams& params, int width, int height) {
  // The crop frame starts as the full image.
  params.width = params.crop_frame_width = width;
  params.height = params.crop_frame_height = height;
  // Repeats the lens lookup with the same meta; if the database or lens is no longer found, the
  // probe-frame scale from ResolveProfile remains.
  if (params.auto_scale && !params.manual_scale) {
    if (const lfDatabase* db = lens::GetDatabase(configured)) {
      if (const lfLens* lens = lens::FindCameraAndLens(db, meta).lens) {
        params.scale =
            AutomaticScale(lens, meta.focal_length, params.crop_factor, width, height, params.apply_distortion,
                           params.apply_tca, params.apply_projection, params.target_projection);
      }
    }
  }
  // w and h are the last pixel indices, never below 1, so the divisions below stay finite.
  const double w = width < 2 ? 1.0 : width - 1.0;
  const double h = height < 2 ? 1.0 : height - 1.0;
  const double crop = IsValidNumber(params.crop_factor) ? params.crop_factor : 1.0;
  const double real_focal = IsValidNumber(params.real_focal_length) ? params.real_focal_length : 1.0;
  // Length of one pixel in units of the real focal length. For 6000 × 4000, crop 1.5 and real
  // focal 24: 28.844 / 7211.1 = 0.0040 mm per pixel, and 0.0040 / 24 ≈ 1.667e-4.
  const double s = 43.26661682128906 / crop / std::hypot(w + 1.0, h + 1.0) / real_focal;
  params.norm_scale = static_cast<float>(s);
  // The inverse is guarded against a vanishing s and falls back to 1.
  params.inv_norm_scale = std::fabs(s) > 1e-7 ? static_cast<float>(1.0 / s) : 1.0f;
  const double m = std::min(w, h) * 0.5;
  // The lens centre offsets are in units of half the shorter side. With lens_center_x 0.01, w =
  // 5999 and h = 3999: m = 1999.5, so center_x = (19.995 + 2999.5) · s.
  params.center_x = static_cast<float>((params.lens_center_x * m + w * 0.5) * s);
  params.center_y = static_cast<float>((params.lens_center_y * m + h * 0.5) * s);
  // Runs last, after every size-dependent field is filled, since the border test warps with the
  // whole record.
  if (params.auto_scale && !params.manual_scale) RaiseScaleToHideBorders(params);
}

std::optional<LensCalibGpuParams> LensCalibrationResolver::Resolve(const DevelopPayload& payload,
                                                                   const RawRuntimeColorContext& context,
                                                                   Extent2D extent, dng::WarpCorrections warps) {
  if (!payload.lens_correction_enabled) return std::nullopt;
  // Correction turned off returns empty, whereas an enabled correction on an empty image throws.
  if (extent.Empty()) throw std::runtime_error("LensCalibrationResolver: cannot resolve an empty Develop image");

  LensInputMeta meta;
  meta.camera_maker = context.camera_maker;
  meta.camera_model = context.camera_model;
  // Non-empty overrides replace the shot's own lens names, and a model override switches the
  // lookup to an exact database name.
  meta.lens_maker = payload.lens_maker_override.empty() ? context.lens_maker : payload.lens_maker_override;
  meta.lens_model = payload.lens_model_override.empty() ? context.lens_model : payload.lens_model_override;
  meta.focal_length = context.focal_length;
  meta.aperture = context.aperture;
  meta.focus_distance = context.focus_distance;
  meta.reserved = context.fourth_metric;
  meta.crop_factor = context.crop_factor;
  meta.exact_lens_model = !payload.lens_model_override.empty();

  LensCorrectionSettings settings;
  settings.vignetting = payload.lens_vignetting;
  settings.distortion = payload.lens_distortion;
  settings.tca = payload.lens_tca;
  settings.crop = payload.lens_crop;
  settings.auto_scale = payload.lens_auto_scale;
  settings.manual_scale = payload.lens_manual_scale;
  settings.scale = payload.lens_scale;
  settings.projection = payload.lens_projection_enabled;
  settings.projection_name = payload.lens_projection_name;
  // The UTF-8 path is widened here and narrowed again for BindImageExtent; malformed UTF-8 throws
  // before any lookup.
  settings.database_path = WideText(payload.lens_database_path);

  LensProfileResolution resolution = ResolveProfile(meta, settings, warps);
  // Every status other than Resolved, including DatabaseUnavailable and LensNotFound, collapses
  // into an empty result.
  if (resolution.status != LensProfileStatus::Resolved) return std::nullopt;
  LensCalibGpuParams params = resolution.params;
  BindImageExtent(resolution.meta, WidePath(settings.database_path), params, extent.width, extent.height);
  return params;
}

}  // namespace varnix
