// LensCalibrationResolver: from a shot's metadata and the user's lens-correction settings to one
// LensCalibGpuParams record, through the lens-calibration database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "edit/runtime/lens/lens_calib_gpu_params.h"
#include "optiline_export.h"

namespace varnix {

struct LensInputMeta {
  std::string camera_maker;
  std::string camera_model;
  std::string lens_maker;
  std::string lens_model;
  float focal_length = 0.0f;
  float aperture = 0.0f;
  float focus_distance = 0.0f;
  float reserved = 0.0f;  // carried by the host, never read here
  float crop_factor = 0.0f;
  bool exact_lens_model = false;  // lens_model is a database lens name chosen by the user
};

struct LensProfileName {
  std::string maker;
  std::string model;
};

struct LensCorrectionSettings {
  std::wstring database_path;  // empty: default search
  bool vignetting = true;
  bool distortion = true;
  bool tca = true;
  bool crop = true;
  bool auto_scale = true;
  bool manual_scale = false;
  float scale = 1.0f;
  bool projection = false;
  std::string projection_name = "unknown";
  bool reserved_flag = false;
};

enum class LensProfileStatus : int32_t {
  Resolved = 0,
  NothingToApply = 1,
  InsufficientInput = 2,
  DatabaseUnavailable = 3,
  LensNotFound = 4,
};

struct LensProfileResolution {
  LensProfileStatus status = LensProfileStatus::InsufficientInput;
  LensCalibGpuParams params;
  LensInputMeta meta;
  std::string lens_maker;
  std::string lens_model;
};

struct Extent2D {
  int32_t width = 0;
  int32_t height = 0;
  bool Empty() const { return width == 0 || height == 0; }
};

namespace dng {
// Warps the raw file already carries, so the database's own corrections must not be applied twice.
struct WarpCorrections {
  uint8_t geometric = 0;  // suppresses distortion, projection, crop and chromatic correction
  uint8_t chromatic = 0;  // suppresses chromatic correction
};
static_assert(sizeof(WarpCorrections) == 2);
}  // namespace dng

// The members of the host's develop settings that lens correction reads.
struct DevelopPayload {
  bool lens_correction_enabled = false;
  bool lens_vignetting = true;
  bool lens_distortion = true;
  bool lens_tca = true;
  bool lens_crop = true;
  bool lens_auto_scale = true;
  bool lens_manual_scale = false;
  float lens_scale = 1.0f;
  bool lens_projection_enabled = false;
  std::string lens_projection_name = "unknown";
  std::string lens_database_path;  // UTF-8
  std::string lens_maker_override;
  std::string lens_model_override;
};

// The members of the host's per-shot colour context that lens correction reads.
struct RawRuntimeColorContext {
  std::string camera_maker;
  std::string camera_model;
  std::string lens_maker;
  std::string lens_model;
  float focal_length = 0.0f;
  float aperture = 0.0f;
  float focus_distance = 0.0f;
  float fourth_metric = 0.0f;
  float crop_factor = 0.0f;
};

// Projection names are compared case-insensitively with '-' and ' ' read as '_'; unknown names give
// LensCalibProjectionType::Unknown.
OPTILINE_EXPORT LensCalibProjectionType ParseLensProjectionName(std::string_view name);

class OPTILINE_EXPORT LensCalibrationResolver {
 public:
  static std::filesystem::path DefaultDatabasePath();
  static void PreloadDatabase(const std::filesystem::path& configured);
  static std::optional<LensProfileName> ShotLensProfile(const LensInputMeta& meta,
                                                        const std::filesystem::path& configured);

  // Everything but the image size.
  static LensProfileResolution ResolveProfile(const LensInputMeta& meta, const LensCorrectionSettings& settings,
                                              dng::WarpCorrections warps);
  // Binds a resolved record to an image of width x height.
  static void BindImageExtent(const LensInputMeta& meta, const std::filesystem::path& configured,
                              LensCalibGpuParams& params, int width, int height);
  // The develop pipeline's entry point: empty when correction is off or nothing resolves.
  static std::optional<LensCalibGpuParams> Resolve(const DevelopPayload& payload, const RawRuntimeColorContext& context,
                                                   Extent2D extent, dng::WarpCorrections warps);
};

}  // namespace varnix
