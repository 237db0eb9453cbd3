/*
 * Exercises LensCalibrationResolver on a small test database and a real lens database directory.
 * ResolveProfile turns shot metadata, correction settings and the file's embedded warp flags into
 * a LensProfileResolution; its status and GPU parameter record are checked. BindImageExtent then
 * fills the image-dependent fields of that record. Resolve goes from a develop payload to an
 * optional bound record. The helpers fix the body, the database and the unknown distance, so each
 * case changes only the input it is about.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "edit/runtime/lens/lens_calibration_resolver.h"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using Status = LensProfileStatus;

// Every resolving test reads this directory; the broken_db directory beside it supplies the
// unavailable-database case.
const std::wstring kAcmeDb = (fs::path(VARNIX_LENS_TEST_DATA) / "acme_db").wstring();

// A distance of 0 is the unknown focus distance, which the resolver treats like 1000 (see the
// vignetting check). An aperture of 0 is unknown and turns vignetting off (see the enable-rule
// cases).
LensInputMeta AcmeShot(std::string lens_model, float focal, float aperture = 3.5f, float distance = 0) {
  LensInputMeta meta;
  meta.camera_maker = "Acme";
  meta.camera_model = "Acme D100";
  meta.lens_model = std::move(lens_model);
  meta.focal_length = focal;
  meta.aperture = aperture;
  meta.focus_distance = distance;
  return meta;
}

// Only the database changes; the remaining defaults turn on vignetting, distortion, TCA, crop and
// auto scale but not projection, as the rescale test shows.
LensCorrectionSettings AcmeSettings() {
  LensCorrectionSettings settings;
  settings.database_path = kAcmeDb;
  return settings;
}

// Warps default to none embedded in the file, so no correction is withheld because of the file's
// own warp.
LensProfileResolution Resolve18mm(const LensCorrectionSettings& settings, dng::WarpCorrections warps = {}) {
  return LensCalibrationResolver::ResolveProfile(AcmeShot("Acme 18-55mm f/3.5-5.6", 18), settings, warps);
}

// The loop requires a default record in every failing case: version 1, reserved_mode 2, scale 1
// and no lens model.
TEST(LensResolver, StatusOfIncompleteOrUnknownInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    LensInputMeta meta;
    std::wstring db;
    Status expected;
  };
  LensInputMeta no_names = AcmeShot("", 18);
  no_names.camera_model.clear();
  // The first case names a nonexistent database yet expects InsufficientInput, so a zero or NaN
  // focal length is rejected before the database is opened. An empty lens name on a body with no
  // fixed lens is insufficient, while an unknown name is LensNotFound.
  const Case cases[] = {
      {AcmeShot("Acme 18-55mm f/3.5-5.6", 0), L"/nonexistent", Status::InsufficientInput},
      {AcmeShot("Acme 18-55mm f/3.5-5.6", nan), kAcmeDb, Status::InsufficientInput},
      {no_names, kAcmeDb, Status::InsufficientInput},
      {AcmeShot("Nothing 99mm f/9", 99), kAcmeDb, Status::LensNotFound},
      {AcmeShot("", 18), kAcmeDb, Status::InsufficientInput},
      {AcmeShot("Acme 18-55mm f/3.5-5.6", 18), (fs::path(VARNIX_LENS_TEST_DATA) / "broken_db").wstring(),
       Status::DatabaseUnavailable},
  };
  for (const Case& c : cases) {
    LensCorrectionSettings settings;
    settings.database_path = c.db;
    const LensProfileResolution r = LensCalibrationResolver::ResolveProfile(c.meta, settings, {});
    // The lens name and focal length identify which case failed.
    EXPECT_EQ(r.status, c.expected) << c.meta.lens_model << " " << c.meta.focal_length;
    EXPECT_EQ(r.params.version, 1);
    EXPECT_EQ(r.params.reserved_mode, 2);
    EXPECT_EQ(r.params.scale, 1.0f);
    EXPECT_TRUE(r.lens_model.empty());
  }
}

// Each calibration term is rescaled by q, the real focal length over half the short side of the
// calibration sensor, raised to a power that depends on the term.
TEST(LensResolver, RescalesCalibrationTermsToRealFocalUnits) {
  LensCorrectionSettings settings = AcmeSettings();
  const LensProfileResolution r = Resolve18mm(settings);
  ASSERT_EQ(r.status, Status::Resolved);
  EXPECT_EQ(r.lens_model, "Acme 18-55mm f/3.5-5.6");
  EXPECT_EQ(r.meta.lens_model, "Acme 18-55mm f/3.5-5.6");
  const LensCalibGpuParams& p = r.params;
  EXPECT_FLOAT_EQ(p.crop_factor, 1.5f) << "the camera's crop factor";
  EXPECT_FLOAT_EQ(p.focal_length, 18.0f);
  const float f = p.real_focal_length;
  ASSERT_TRUE(f > 0 && std::isfinite(f));

  // Calibration sensor: crop 1.5, aspect 3:2.
  const float half_short = 43.266617f / 1.5f / std::hypot(1.5f, 1.0f) * 0.5f;
  const float q = f / half_short;
  // d is 1 minus the sum of the three calibration coefficients (0.01, -0.04, 0.02): 1 - 0.01 +
  // 0.04 - 0.02 = 1.01.
  const float d = 1.0f - 0.01f + 0.04f - 0.02f;
  EXPECT_EQ(p.distortion_model, 3);
  // Term i is coefficient i times q^(3-i) / d^(4-i): for example, the first is 0.01 · q³ / 1.01⁴.
  EXPECT_NEAR(p.distortion_terms[0], q * q * q / (d * d * d * d) * 0.01f, 1e-6);
  EXPECT_NEAR(p.distortion_terms[1], q * q / (d * d * d) * -0.04f, 1e-6);
  EXPECT_NEAR(p.distortion_terms[2], q / (d * d) * 0.02f, 1e-6);

  EXPECT_EQ(p.tca_model, 2);
  // The first two TCA terms pass through unscaled; the next two carry one factor of q and the last
  // two carry q².
  EXPECT_NEAR(p.tca_terms[0], 1.0004f, 1e-6);
  EXPECT_NEAR(p.tca_terms[1], 0.9996f, 1e-6);
  EXPECT_NEAR(p.tca_terms[2], 0.0002f * q, 1e-7);
  EXPECT_NEAR(p.tca_terms[3], -0.0001f * q, 1e-7);
  EXPECT_NEAR(p.tca_terms[4], 0.0003f * q * q, 1e-7);
  EXPECT_NEAR(p.tca_terms[5], -0.0002f * q * q, 1e-7);

  EXPECT_EQ(p.vignetting_model, 1);
  // Vignetting uses half of 43.266617 / 1.5 (14.42) as its reference length instead of the short
  // side, and term i divides back by g^(i+1).
  const float g = (f / (43.266617f / 1.5f * 0.5f)) * (f / (43.266617f / 1.5f * 0.5f));
  const LensProfileResolution far =
      LensCalibrationResolver::ResolveProfile(AcmeShot("Acme 18-55mm f/3.5-5.6", 18, 3.5f, 1000), settings, {});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(p.vignetting_terms[i], far.params.vignetting_terms[i]) << "unknown distance reads as 1000";
  }
  // The loose tolerance reads back the coefficient from the 1000 m calibration (-0.5), which the
  // unknown distance selects.
  EXPECT_NEAR(p.vignetting_terms[0] / g, -0.5f, 0.05f);

  EXPECT_EQ(p.crop_mode, 1);
  EXPECT_FLOAT_EQ(p.crop[0], 0.05f);
  EXPECT_FLOAT_EQ(p.crop[3], 0.96f);
  EXPECT_FLOAT_EQ(p.lens_center_x, 0.02f);
  EXPECT_FLOAT_EQ(p.lens_center_y, -0.01f);
  EXPECT_EQ(p.lens_projection, 1);
  // These five flags are on with default settings; projection, circle crop and distortion-only
  // stay off.
  for (int flag : {p.apply_vignetting, p.apply_distortion, p.apply_tca, p.apply_crop, p.auto_scale}) EXPECT_EQ(flag, 1);
  EXPECT_EQ(p.apply_projection, 0);
  EXPECT_EQ(p.apply_circle_crop, 0);
  EXPECT_EQ(p.distortion_only, 0);
  // Auto scale gives some value between 0.5 and 2; its exact value is not pinned here.
  EXPECT_GT(p.scale, 0.5f);
  EXPECT_LT(p.scale, 2.0f);
}

// The camera's crop factor when a camera is found and has one, else the shot's, else 1.
TEST(LensResolver, CropFactorFallsBackFromCameraToShotToOne) {
  struct Case {
    const char* camera_model;
    float shot_crop;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Known body: its 1.5 wins over the shot's 2.0. Unknown body: the shot's 2.0. Unknown body with
  // 0: 1. Empty model with NaN: 1. In every case the lens still resolves without a known camera.
  const Case cases[] = {
      {"Acme D100", 2.0f, 1.5f}, {"Acme Unknown Body", 2.0f, 2.0f}, {"Acme Unknown Body", 0.0f, 1.0f}, {"", nan, 1.0f}};
  for (const Case& c : cases) {
    LensInputMeta meta = AcmeShot("Acme 24-105mm f/4", 24);
    meta.camera_model = c.camera_model;
    meta.crop_factor = c.shot_crop;
    const LensProfileResolution r = LensCalibrationResolver::ResolveProfile(meta, AcmeSettings(), {});
    ASSERT_EQ(r.status, Status::Resolved) << c.camera_model;
    EXPECT_FLOAT_EQ(r.params.crop_factor, c.expected) << c.camera_model << " " << c.shot_crop;
  }
}

// A known focus distance picks the calibration taken there (k1 -0.3 at 10 m, -0.5 at 1000 m).
TEST(LensResolver, VignettingAtAKnownDistance) {
  const LensProfileResolution near =
      LensCalibrationResolver::ResolveProfile(AcmeShot("Acme 18-55mm f/3.5-5.6", 18, 3.5f, 10), AcmeSettings(), {});
  ASSERT_EQ(near.params.vignetting_model, 1);
  const float f = near.params.real_focal_length;
  const float g = (f / (43.266617f / 1.5f * 0.5f)) * (f / (43.266617f / 1.5f * 0.5f));
  // Distance 10 has its own calibration, so k1, k2 and k3 come back exactly (-0.3, 0.1, -0.05)
  // after dividing out g, g² and g³.
  EXPECT_NEAR(near.params.vignetting_terms[0] / g, -0.3f, 1e-5f);
  EXPECT_NEAR(near.params.vignetting_terms[1] / (g * g), 0.1f, 1e-5f);
  EXPECT_NEAR(near.params.vignetting_terms[2] / (g * g * g), -0.05f, 1e-5f);
}

// A compact camera without lens metadata: its fixed lens (lowercase mount) is found through the camera,
// whose crop factor then applies.
TEST(LensResolver, FixedLensCameraOfTheDatabase) {
  LensInputMeta meta;
  meta.camera_maker = "Canon";
  meta.camera_model = "Canon PowerShot G12";
  meta.focal_length = 6.1f;
  LensCorrectionSettings settings;
  // This case uses the real database directory instead of acme_db, so the fixed lens is looked up
  // through the camera entry.
  settings.database_path = fs::path(VARNIX_LENSFUN_DB_DIR).wstring();
  const LensProfileResolution r = LensCalibrationResolver::ResolveProfile(meta, settings, {});
  ASSERT_EQ(r.status, Status::Resolved);
  EXPECT_EQ(r.lens_model, "Canon PowerShot G12 & compatibles (Standard)");
  EXPECT_FLOAT_EQ(r.params.crop_factor, 4.63f);
  EXPECT_EQ(r.params.distortion_model, 2);
  EXPECT_EQ(r.params.apply_distortion, 1);
}

// The cases show the rules. A geometric warp in the file turns off distortion, TCA and crop. A
// chromatic warp turns off only TCA. An unknown aperture turns off only vignetting. Settings that
// are off stay off.
TEST(LensResolver, EnableRulesFollowSettingsAndEmbeddedWarps) {
  struct Case {
    const char* name;
    bool vignetting, distortion, tca, crop;
    dng::WarpCorrections warps;
    float aperture;
    int expect_vignetting, expect_distortion, expect_tca, expect_crop;
  };
  const Case cases[] = {
      {"all", true, true, true, true, {0, 0}, 3.5f, 1, 1, 1, 1},
      {"geometric warp in file", true, true, true, true, {1, 0}, 3.5f, 1, 0, 0, 0},
      {"chromatic warp in file", true, true, true, true, {0, 1}, 3.5f, 1, 1, 0, 1},
      {"aperture unknown", true, true, true, true, {0, 0}, 0.0f, 0, 1, 1, 1},
      {"only vignetting asked", true, false, false, false, {0, 0}, 3.5f, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    LensCorrectionSettings settings = AcmeSettings();
    settings.vignetting = c.vignetting;
    settings.distortion = c.distortion;
    settings.tca = c.tca;
    settings.crop = c.crop;
    const LensProfileResolution r =
        LensCalibrationResolver::ResolveProfile(AcmeShot("Acme 18-55mm f/3.5-5.6", 18, c.aperture), settings, c.warps);
    EXPECT_EQ(r.status, Status::Resolved) << c.name;
    EXPECT_EQ(r.params.apply_vignetting, c.expect_vignetting) << c.name;
    EXPECT_EQ(r.params.apply_distortion, c.expect_distortion) << c.name;
    EXPECT_EQ(r.params.apply_tca, c.expect_tca) << c.name;
    EXPECT_EQ(r.params.apply_crop, c.expect_crop) << c.name;
    // vignetting_only is expected exactly when vignetting is the only correction left on.
    EXPECT_EQ(r.params.vignetting_only, c.expect_vignetting && !c.expect_distortion && !c.expect_tca && !c.expect_crop)
        << c.name;
  }
}

TEST(LensResolver, NothingEnabledIsNothingToApply) {
  LensCorrectionSettings settings = AcmeSettings();
  settings.vignetting = settings.distortion = settings.tca = settings.crop = false;
  // With all four corrections off, the profile is found but reported as NothingToApply.
  EXPECT_EQ(Resolve18mm(settings).status, Status::NothingToApply);

  DevelopPayload payload;
  payload.lens_correction_enabled = true;
  payload.lens_vignetting = payload.lens_distortion = payload.lens_tca = payload.lens_crop = false;
  payload.lens_database_path = fs::path(kAcmeDb).string();
  RawRuntimeColorContext context{"Acme", "Acme D100", "", "Acme 18-55mm f/3.5-5.6", 18, 3.5f, 0, 0, 0};
  // Even with correction enabled and a 100×50 image, Resolve gives no record when nothing is
  // enabled.
  EXPECT_FALSE(LensCalibrationResolver::Resolve(payload, context, {100, 50}, {}).has_value());
}

TEST(LensResolver, DistortionOnlyAndLinearTca) {
  LensCorrectionSettings settings = AcmeSettings();
  settings.tca = false;
  // Aperture 0 turns vignetting off; with TCA off too, distortion_only is set.
  const LensProfileResolution r =
      LensCalibrationResolver::ResolveProfile(AcmeShot("Acme 24-70mm F2.8 Pro", 24, 0), settings, {});
  ASSERT_EQ(r.status, Status::Resolved);
  EXPECT_EQ(r.params.distortion_model, 1);
  // The TCA model is still interpolated from the calibration and only its apply flag stays 0.
  EXPECT_EQ(r.params.tca_model, 1) << "interpolated, only not applied";
  EXPECT_EQ(r.params.distortion_only, 1);
  const float f = r.params.real_focal_length;
  const float q = f / (43.266617f / 1.5f / std::hypot(1.5f, 1.0f) * 0.5f);  // lensfun's default aspect 3:2
  // For the linear model, d = 1 - (-0.02) = 1.02 and the term is -0.02 · q² / 1.02³.
  EXPECT_NEAR(r.params.distortion_terms[0], q * q / std::pow(1.02f, 3.0f) * -0.02f, 1e-5);
}

TEST(LensResolver, ProjectionNamesAndCircleCrop) {
  const std::pair<const char*, LensCalibProjectionType> names[] = {
      {"Fisheye-Equisolid", LensCalibProjectionType::FisheyeEquisolid},
      {"Thoby", LensCalibProjectionType::FisheyeThoby},
      {"orthographic", LensCalibProjectionType::FisheyeOrthographic},
      {"fisheye stereographic", LensCalibProjectionType::FisheyeStereographic},
      {"RECTILINEAR", LensCalibProjectionType::Rectilinear},
      {"cylindrical", LensCalibProjectionType::Unknown},
      {"", LensCalibProjectionType::Unknown},
  };
  // Matching ignores case, accepts "Thoby" alone and a space in "fisheye stereographic", and maps
  // an unsupported or empty name to Unknown.
  for (const auto& [name, type] : names) EXPECT_EQ(ParseLensProjectionName(name), type) << name;

  struct Case {
    const char* target;
    int expect_apply;
  };
  // Projection is applied only when the target is supported and differs from the lens: rectilinear
  // gives 1, the lens's own equisolid gives 0 and unknown cylindrical gives 0. Circle crop stays
  // on in every case.
  for (const Case& c : {Case{"rectilinear", 1}, Case{"fisheye-equisolid", 0}, Case{"cylindrical", 0}}) {
    LensCorrectionSettings settings = AcmeSettings();
    settings.projection = true;
    settings.projection_name = c.target;
    const LensProfileResolution r =
        LensCalibrationResolver::ResolveProfile(AcmeShot("Acme 8mm f/3.5 Circular Fisheye", 8, 0), settings, {});
    EXPECT_EQ(r.params.lens_projection, 7) << c.target;
    EXPECT_EQ(r.params.apply_projection, c.expect_apply) << c.target;
    EXPECT_EQ(r.params.apply_circle_crop, 1);
    EXPECT_EQ(r.params.crop_mode, 2);
  }
}

// A positive manual scale is used as given and clears auto_scale. A scale of 0 falls back to the
// auto value, or to 1 once auto scale is off too.
TEST(LensResolver, ManualScaleFallsBackWhenInvalid) {
  LensCorrectionSettings automatic = AcmeSettings();
  const float auto_scale = Resolve18mm(automatic).params.scale;

  LensCorrectionSettings manual = AcmeSettings();
  manual.manual_scale = true;
  manual.scale = 1.25f;
  LensProfileResolution r = Resolve18mm(manual);
  EXPECT_FLOAT_EQ(r.params.scale, 1.25f);
  EXPECT_EQ(r.params.manual_scale, 1);
  EXPECT_EQ(r.params.auto_scale, 0);

  manual.scale = 0;
  EXPECT_FLOAT_EQ(Resolve18mm(manual).params.scale, auto_scale);
  manual.auto_scale = false;
  EXPECT_FLOAT_EQ(Resolve18mm(manual).params.scale, 1.0f);
}

// Auto scale is off so that scale stays 1 and only the extent fields change.
TEST(LensResolver, BindImageExtentPlacesTheOpticalCentre) {
  LensCorrectionSettings settings = AcmeSettings();
  settings.auto_scale = false;
  const LensProfileResolution r = Resolve18mm(settings);
  struct Case {
    int w, h;
  };
  // The 1×1 case uses 1 instead of w-1 = 0 to avoid a zero extent; 3000×4500 checks a portrait
  // image.
  for (const Case c : {Case{1, 1}, Case{6000, 4000}, Case{3000, 4500}}) {
    LensCalibGpuParams p = r.params;
    LensCalibrationResolver::BindImageExtent(r.meta, fs::path(kAcmeDb), p, c.w, c.h);
    const double w = c.w < 2 ? 1 : c.w - 1;
    const double h = c.h < 2 ? 1 : c.h - 1;
    // For 6000×4000: w = 5999, h = 3999, and s = 28.844 / hypot(6000, 4000) / f = 0.0040 / f.
    const double s = 43.26661682128906 / 1.5 / std::hypot(w + 1, h + 1) / p.real_focal_length;
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.crop_frame_height, c.h);
    EXPECT_FLOAT_EQ(p.norm_scale, static_cast<float>(s));
    EXPECT_FLOAT_EQ(p.inv_norm_scale, static_cast<float>(1 / s));
    // The lens centre offset is in units of half the shorter extent. For 6000×4000, m = 1999.5, so
    // x = (0.02 · 1999.5 + 2999.5) · s = 3039.49 · s.
    const double m = std::min(w, h) * 0.5;
    EXPECT_FLOAT_EQ(p.center_x, static_cast<float>((0.02 * m + w * 0.5) * s));
    EXPECT_FLOAT_EQ(p.center_y, static_cast<float>((-0.01 * m + h * 0.5) * s));
    EXPECT_FLOAT_EQ(p.scale, 1.0f) << "auto scale off keeps the scale";
  }
}

TEST(LensResolver, ResolveBindsTheDevelopImage) {
  DevelopPayload payload;
  payload.lens_database_path = fs::path(kAcmeDb).string();
  RawRuntimeColorContext context{"Acme", "Acme D100", "Acme", "some unknown lens", 18, 3.5f, 0, 0, 0};
  // A zero-sized image is not rejected while correction is off, so the enabled check comes before
  // the empty-image check.
  EXPECT_FALSE(LensCalibrationResolver::Resolve(payload, context, {0, 0}, {}).has_value()) << "correction off";

  payload.lens_correction_enabled = true;
  try {
    LensCalibrationResolver::Resolve(payload, context, {0, 10}, {});
    FAIL() << "empty image accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LensCalibrationResolver: cannot resolve an empty Develop image");
  }
  // An unknown lens name returns no value instead of throwing.
  EXPECT_FALSE(LensCalibrationResolver::Resolve(payload, context, {600, 400}, {}).has_value()) << "lens not found";

  // The override replaces the context's lens name for the lookup; the record comes back bound to
  // 600×400.
  payload.lens_model_override = "Acme 18-55mm f/3.5-5.6";
  const auto params = LensCalibrationResolver::Resolve(payload, context, {600, 400}, {});
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->width, 600);
  EXPECT_EQ(params->height, 400);
  EXPECT_GT(params->norm_scale, 0.0f);
  EXPECT_EQ(params->apply_distortion, 1);

  payload.lens_model_override = "Zeta 105mm";
  EXPECT_FALSE(LensCalibrationResolver::Resolve(payload, context, {600, 400}, {}).has_value());
}

}  // namespace
}  // namespace varnix
