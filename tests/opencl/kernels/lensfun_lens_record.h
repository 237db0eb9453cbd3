// A real lens of lensfun's database, its correction record built by hand from lensfun's interpolated
// calibration (rescaled into the kernels' focal-length units and bound to an image size), and
// lensfun's own modifier for the same lens and corrections, so both paths can be compared.
#pragma once

#include <memory>
#include <string>

#include "edit/runtime/lens/lens_calib_gpu_params.h"

struct lfDatabase;
struct lfLens;
struct lfModifier;

namespace varnix::test {

struct LensShot {
  std::string maker;
  std::string model;
  float focal = 0.0f;
  float aperture = 0.0f;
  float distance = 1000.0f;
  int width = 0;
  int height = 0;
};

class LensfunLens {
 public:
  // Loads the database directory and finds the lens; throws std::runtime_error when either fails.
  LensfunLens(const std::string& database_dir, const LensShot& shot);
  ~LensfunLens();
  LensfunLens(const LensfunLens&) = delete;
  LensfunLens& operator=(const LensfunLens&) = delete;

  // The record with vignetting, distortion and TCA enabled (each only when the lens has it), scale 1.
  const LensCalibGpuParams& record() const { return record_; }
  // The record with lensfun 0.3.3's own conventions, which differ from the record's in two ways:
  // - it measures the image diagonal between the outer pixel centres, hypot(width - 1, height - 1), where
  //   the record takes hypot(width, height): its normalised radius is larger by that ratio;
  // - it keeps the radius of half the calibration frame's shorter side fixed, so its distortion
  //   correction carries the uniform factor 1 / d (d = 1 - k1 for poly3, 1 - a - b - c for ptlens) that
  //   the rescaled terms leave out; the record's scale field takes it.
  LensCalibGpuParams LensfunConventionRecord() const { return WithLensfunConventions(record_); }
  // Any record bound to the shot's image size, carried over to lensfun's conventions as above.
  LensCalibGpuParams WithLensfunConventions(const LensCalibGpuParams& record) const;
  // lensfun's modifier for the same corrections (vignetting, distortion, TCA), no scaling.
  lfModifier* modifier() const { return modifier_; }
  const LensShot& shot() const { return shot_; }

 private:
  LensShot shot_;
  lfDatabase* db_ = nullptr;
  const lfLens* lens_ = nullptr;
  lfModifier* modifier_ = nullptr;
  LensCalibGpuParams record_{};
  float lensfun_scale_ = 1.0f;
};

}  // namespace varnix::test
