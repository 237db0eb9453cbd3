// Records resolved for real lenses of the lensfun database against lensfun's own modifier: where each
// pixel samples (distortion and TCA) and its vignetting gain, for each distortion model. The record keeps
// the centre fixed where this lensfun keeps half the shorter side fixed; WithLensfunConventions carries
// the record over to lensfun's conventions, so the two must then agree.
#include <gtest/gtest.h>
#include <lensfun.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "edit/runtime/lens/lens_calibration_resolver.h"
#include "opencl/kernels/lens_calib_reference.h"
#include "opencl/kernels/lensfun_lens_record.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;

struct Shot {
  const char* model_kind;
  LensShot shot;
  double position_tolerance_px;
};

// Near the corners of the strong fisheye this lensfun's coordinates part from the record's by up to
// 0.14 px whatever the record's origin (the hand-built record of lensfun_lens_record.h shows the same).
const Shot kShots[] = {
    {"ptlens", {"Canon", "Canon EF 24-105mm f/4L IS USM", 24.0f, 4.0f, 1000.0f, 300, 200}, 0.1},
    {"poly3", {"Sony", "FE 28mm f/2", 28.0f, 2.8f, 1000.0f, 240, 360}, 0.1},
    {"poly5", {"Canon", "Canon PowerShot G12 & compatibles (Standard)", 6.1f, 0.0f, 1000.0f, 320, 240}, 0.1},
    {"ptlens_fisheye_near", {"Samyang", "Samyang 7.5mm f/3.5 UMC Fish-eye MFT", 7.5f, 4.0f, 0.54f, 320, 240}, 0.15},
};

LensProfileResolution ResolveAsDatabaseLens(const LensfunLens& lens, const LensShot& shot) {
  LensInputMeta meta;
  meta.lens_maker = shot.maker;
  meta.lens_model = shot.model;
  meta.exact_lens_model = true;
  meta.focal_length = shot.focal;
  meta.aperture = shot.aperture;
  meta.focus_distance = shot.distance;
  meta.crop_factor = lens.record().crop_factor;
  LensCorrectionSettings settings;
  settings.database_path = fs::path(VARNIX_LENSFUN_DB_DIR).wstring();
  settings.auto_scale = false;
  return LensCalibrationResolver::ResolveProfile(meta, settings, {});
}

class ResolvedAgainstLensfun : public ::testing::TestWithParam<Shot> {};

TEST_P(ResolvedAgainstLensfun, SamplesAndGainsAsLensfunsModifier) {
  const LensShot& shot = GetParam().shot;
  const LensfunLens lens(VARNIX_LENSFUN_DB_DIR, shot);
  const LensProfileResolution resolution = ResolveAsDatabaseLens(lens, shot);
  ASSERT_EQ(resolution.status, LensProfileStatus::Resolved);
  ASSERT_EQ(resolution.lens_model, shot.model);
  LensCalibGpuParams p = resolution.params;
  LensCalibrationResolver::BindImageExtent(resolution.meta, VARNIX_LENSFUN_DB_DIR, p, shot.width, shot.height);
  EXPECT_EQ(p.apply_distortion, lens.record().apply_distortion);
  EXPECT_EQ(p.apply_tca, lens.record().apply_tca);
  EXPECT_EQ(p.apply_vignetting, lens.record().apply_vignetting);
  const LensCalibGpuParams as_lensfun = lens.WithLensfunConventions(p);

  const int w = shot.width, h = shot.height;
  std::vector<float> coords(static_cast<size_t>(w) * h * 6);
  ASSERT_TRUE(lf_modifier_apply_subpixel_geometry_distortion(lens.modifier(), 0.0f, 0.0f, w, h, coords.data()));
  double position = 0.0, shift = 0.0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float* lf = &coords[(static_cast<size_t>(y) * w + x) * 6];
      const SourcePositions ours = ReferenceWarpPositions(x, y, as_lensfun);
      const double* channel[3] = {ours.red, ours.green, ours.blue};
      for (int c = 0; c < 3; ++c) {
        position = std::max(position, std::hypot(channel[c][0] - lf[2 * c], channel[c][1] - lf[2 * c + 1]));
        shift = std::max(shift, std::hypot(lf[2 * c] - x, lf[2 * c + 1] - static_cast<double>(y)));
      }
    }
  }
  double gain = 0.0;
  if (p.apply_vignetting) {
    RgbaImage ours{w, h, w, std::vector<Rgba>(static_cast<size_t>(w) * h, Rgba{1.0f, 1.0f, 1.0f, 1.0f})};
    ReferenceVignetting(ours, as_lensfun);
    std::vector<float> theirs(static_cast<size_t>(w) * h * 4, 1.0f);
    ASSERT_TRUE(lf_modifier_apply_color_modification(lens.modifier(), theirs.data(), 0.0f, 0.0f, w, h,
                                                     LF_CR_4(RED, GREEN, BLUE, UNKNOWN), w * 16));
    for (size_t i = 0; i < ours.pixels.size(); ++i) {
      for (int c = 0; c < 3; ++c) gain = std::max(gain, std::fabs(ours.pixels[i][c] / theirs[i * 4 + c] - 1.0));
    }
  }
  std::printf(
      "[lensfun] %s (%s) at %.1f mm: lensfun shifts up to %.2f px; the resolved record samples within "
      "%.4f px of it, gains within %.6f\n",
      shot.model.c_str(), GetParam().model_kind, shot.focal, shift, position, gain);
  EXPECT_GT(shift, 1.0) << "the correction moves pixels";
  EXPECT_LT(position, GetParam().position_tolerance_px);
  EXPECT_LT(gain, 1e-4);
}

// Without a calibrated real focal length the record's unit is the focal length at which the distortion's
// slope at the centre is 1 (focal x d), as in lensfun's own modifier and the newer library.
TEST_P(ResolvedAgainstLensfun, RealFocalLengthIsTheCentreFixedOne) {
  const LensShot& shot = GetParam().shot;
  const LensfunLens lens(VARNIX_LENSFUN_DB_DIR, shot);
  const LensProfileResolution resolution = ResolveAsDatabaseLens(lens, shot);
  ASSERT_EQ(resolution.status, LensProfileStatus::Resolved);
  lfDatabase* db = lf_db_new();
  ASSERT_TRUE(lf_db_load_directory(db, VARNIX_LENSFUN_DB_DIR));
  const lfLens** found = lf_db_find_lenses_hd(db, nullptr, shot.maker.c_str(), shot.model.c_str(), 0);
  ASSERT_NE(found, nullptr);
  lfLensCalibDistortion calib{};
  ASSERT_TRUE(lf_lens_interpolate_distortion(found[0], shot.focal, &calib));
  const float* t = calib.Terms;
  const double d = calib.Model == LF_DIST_MODEL_POLY3    ? 1.0 - t[0]
                   : calib.Model == LF_DIST_MODEL_PTLENS ? 1.0 - t[0] - t[1] - t[2]
                                                         : 1.0;
  lf_free(found);
  lf_db_destroy(db);
  EXPECT_NEAR(resolution.params.real_focal_length, shot.focal * d, 1e-4 * shot.focal) << "d = " << d;
}

INSTANTIATE_TEST_SUITE_P(DatabaseLenses, ResolvedAgainstLensfun, ::testing::ValuesIn(kShots),
                         [](const auto& info) { return std::string(info.param.model_kind); });

}  // namespace
}  // namespace varnix::test
