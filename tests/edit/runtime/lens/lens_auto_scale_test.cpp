// The automatic scale, over every lens of the lensfun database that has a distortion calibration, at its
// shortest and longest focal length on a 6000 x 4000 frame with default settings: the resolved scale must
// hide every border (no output pixel samples outside the source frame, in any colour) and crop at most
// 0.5% more than the smallest scale that does. That smallest scale is found here independently, by
// bisection over where the record's own mapping sends the output frame's border.
#include <gtest/gtest.h>
#include <lensfun.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "edit/runtime/lens/lens_calibration_resolver.h"
#include "opencl/kernels/lens_calib_reference.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr double kCropSlack = 0.005;
// Source positions are computed in single precision.
constexpr double kPositionTolerancePx = 1e-3;

// The output border as four edges, each a run of pixels.
struct Edge {
  int x0, y0, dx, dy, length;
};

std::vector<Edge> Border(int w, int h) {
  return {{0, 0, 1, 0, w}, {0, h - 1, 1, 0, w}, {0, 0, 0, 1, h}, {w - 1, 0, 0, 1, h}};
}

double EdgeOvershoot(const LensCalibGpuParams& p, const Edge& e, int i) {
  return ReferenceOvershootAt(e.x0 + e.dx * i, e.y0 + e.dy * i, p);
}

// The largest overshoot along the border (ReferenceBorderOvershoot) from a sparse sweep of each edge
// (the overshoot is smooth along it), refined pixel by pixel around the sweep's largest value; the ends
// (corners) are always taken.
double BorderOvershootSparse(const LensCalibGpuParams& p) {
  constexpr int kStep = 48;
  double worst = -INFINITY;
  for (const Edge& e : Border(p.width, p.height)) {
    int best = e.length - 1;
    double best_value = EdgeOvershoot(p, e, best);
    for (int i = 0; i < e.length; i += kStep) {
      const double v = EdgeOvershoot(p, e, i);
      if (v > best_value) {
        best_value = v;
        best = i;
      }
    }
    for (int i = std::max(0, best - kStep); i <= std::min(e.length - 1, best + kStep); ++i) {
      best_value = std::max(best_value, EdgeOvershoot(p, e, i));
    }
    worst = std::max(worst, best_value);
  }
  return worst;
}

double SmallestHidingScale(LensCalibGpuParams p) {
  double lo = 0.25, hi = 4.0;
  for (int i = 0; i < 24; ++i) {
    const double mid = std::sqrt(lo * hi);
    p.scale = static_cast<float>(mid);
    (BorderOvershootSparse(p) > 0.0 ? lo : hi) = mid;
  }
  return hi;
}

struct Finding {
  std::string lens;
  float focal = 0.0f;
  double value = 0.0;
};

TEST(LensAutoScale, HidesEveryBorderAndCropsNoMoreThanNeeded) {
  const auto start = std::chrono::steady_clock::now();
  lfDatabase* db = lf_db_new();
  ASSERT_TRUE(lf_db_load_directory(db, VARNIX_LENSFUN_DB_DIR));
  LensCorrectionSettings settings;
  settings.database_path = fs::path(VARNIX_LENSFUN_DB_DIR).wstring();

  int checked = 0, lenses = 0;
  Finding worst_overshoot{"", 0.0f, -INFINITY}, worst_excess{"", 0.0f, -INFINITY};
  for (const lfLens* const* it = lf_db_get_lenses(db); *it != nullptr; ++it) {
    const lfLens* lens = *it;
    if (lens->CalibDistortion == nullptr || lens->CalibDistortion[0] == nullptr || lens->Model == nullptr) continue;
    ++lenses;
    for (const float focal : {lens->MinFocal, lens->MaxFocal}) {
      if (focal == lens->MaxFocal && lens->MaxFocal == lens->MinFocal && lens->MinFocal > 0) continue;
      LensInputMeta meta;
      meta.lens_maker = lens->Maker != nullptr ? lens->Maker : "";
      meta.lens_model = lens->Model;
      meta.exact_lens_model = true;
      meta.focal_length = focal;
      meta.crop_factor = lens->CropFactor;
      const LensProfileResolution resolution = LensCalibrationResolver::ResolveProfile(meta, settings, {});
      if (resolution.status != LensProfileStatus::Resolved || !resolution.params.apply_distortion) continue;
      LensCalibGpuParams p = resolution.params;
      LensCalibrationResolver::BindImageExtent(resolution.meta, VARNIX_LENSFUN_DB_DIR, p, kWidth, kHeight);
      ++checked;
      const std::string name = meta.lens_model;
      const double overshoot = ReferenceBorderOvershoot(p);
      const double excess = p.scale / SmallestHidingScale(p) - 1.0;
      EXPECT_LE(overshoot, kPositionTolerancePx) << name << " at " << focal << " mm: scale " << p.scale;
      EXPECT_LE(excess, kCropSlack) << name << " at " << focal << " mm: scale " << p.scale;
      if (overshoot > worst_overshoot.value) worst_overshoot = {name, focal, overshoot};
      if (excess > worst_excess.value) worst_excess = {name, focal, excess};
    }
  }
  lf_db_destroy(db);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "[auto scale] %d lenses with distortion, %d focal lengths checked in %.1f s; largest overshoot "
      "%.4f px (%s at %.0f mm), largest excess crop %.3f%% (%s at %.0f mm)\n",
      lenses, checked, seconds, worst_overshoot.value, worst_overshoot.lens.c_str(), worst_overshoot.focal,
      100.0 * worst_excess.value, worst_excess.lens.c_str(), worst_excess.focal);
  EXPECT_GT(checked, 500) << "the database's lenses were reached";
}

}  // namespace
}  // namespace varnix::test
