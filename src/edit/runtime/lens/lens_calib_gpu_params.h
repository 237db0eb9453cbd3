/*
 * Pins the byte layout of the lens-correction parameter block with static_asserts on its size, its
 * alignment and every field's offset, so an edit that moves or resizes a field fails to compile.
 * Every field has a default, so a default-built record is all zeros except version, reserved_mode,
 * manual_scale_value and scale.
 */
#pragma once

// The lens-correction record that host code, CUDA kernels and OpenCL kernels share. Its layout is
// binding for all three: 268 bytes, every field 4 bytes wide and 4-aligned, no implicit padding.
// lens_calib_math.h declares the same record for the OpenCL kernels.

#include <cstddef>
#include <cstdint>

namespace varnix {

// The 32-bit underlying type and the explicit values keep each enumerator's number fixed
// regardless of declaration order.
enum class LensCalibProjectionType : std::int32_t {
  Unknown = 0,
  Rectilinear = 1,
  Fisheye = 2,
  Panoramic = 3,
  Equirectangular = 4,
  FisheyeOrthographic = 5,
  FisheyeStereographic = 6,
  FisheyeEquisolid = 7,
  FisheyeThoby = 8,
};

// Fields are laid end to end with no gaps, so each offset is the previous offset plus the previous
// field's size.
struct LensCalibGpuParams {
  std::int32_t version = 1;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t crop_frame_width = 0;
  std::int32_t crop_frame_height = 0;
  float norm_scale = 0.0f;
  float inv_norm_scale = 0.0f;
  float center_x = 0.0f;
  float center_y = 0.0f;
  float crop_factor = 0.0f;
  float focal_length = 0.0f;
  float real_focal_length = 0.0f;
  float lens_center_x = 0.0f;
  float lens_center_y = 0.0f;
  std::int32_t lens_projection = 0;
  std::int32_t target_projection = 0;
  std::int32_t distortion_model = 0;
  float distortion_terms[5] = {};
  std::int32_t tca_model = 0;
  float tca_terms[12] = {};
  std::int32_t vignetting_model = 0;
  float vignetting_terms[3] = {};
  std::int32_t crop_mode = 0;
  float crop[4] = {};
  std::int32_t reserved_mode = 2;
  std::int32_t apply_vignetting = 0;
  std::int32_t apply_distortion = 0;
  std::int32_t apply_tca = 0;
  std::int32_t apply_projection = 0;
  std::int32_t apply_crop = 0;
  std::int32_t apply_circle_crop = 0;
  std::int32_t manual_scale = 0;
  std::int32_t auto_scale = 0;
  float manual_scale_value = 1.0f;
  float scale = 1.0f;
  // 36 bytes, a multiple of 4, so distortion_only after it stays 4-aligned at 256 without any
  // padding.
  std::uint8_t reserved[36] = {};
  std::int32_t distortion_only = 0;
  std::int32_t vignetting_only = 0;
  std::int32_t reserved_flag = 0;
};

// reserved_flag ends at 264 + 4 = 268, so this also rules out trailing padding.
static_assert(sizeof(LensCalibGpuParams) == 268);
static_assert(alignof(LensCalibGpuParams) == 4);
// Every offset is checked, not only the ends, so a removed field offset by an added one of the
// same size still fails.
static_assert(offsetof(LensCalibGpuParams, version) == 0);
static_assert(offsetof(LensCalibGpuParams, width) == 4);
static_assert(offsetof(LensCalibGpuParams, height) == 8);
static_assert(offsetof(LensCalibGpuParams, crop_frame_width) == 12);
static_assert(offsetof(LensCalibGpuParams, crop_frame_height) == 16);
static_assert(offsetof(LensCalibGpuParams, norm_scale) == 20);
static_assert(offsetof(LensCalibGpuParams, inv_norm_scale) == 24);
static_assert(offsetof(LensCalibGpuParams, center_x) == 28);
static_assert(offsetof(LensCalibGpuParams, center_y) == 32);
static_assert(offsetof(LensCalibGpuParams, crop_factor) == 36);
static_assert(offsetof(LensCalibGpuParams, focal_length) == 40);
static_assert(offsetof(LensCalibGpuParams, real_focal_length) == 44);
static_assert(offsetof(LensCalibGpuParams, lens_center_x) == 48);
static_assert(offsetof(LensCalibGpuParams, lens_center_y) == 52);
static_assert(offsetof(LensCalibGpuParams, lens_projection) == 56);
static_assert(offsetof(LensCalibGpuParams, target_projection) == 60);
static_assert(offsetof(LensCalibGpuParams, distortion_model) == 64);
static_assert(offsetof(LensCalibGpuParams, distortion_terms) == 68);
// 68 + 5 × 4 = 88.
static_assert(offsetof(LensCalibGpuParams, tca_model) == 88);
static_assert(offsetof(LensCalibGpuParams, tca_terms) == 92);
// 92 + 12 × 4 = 140.
static_assert(offsetof(LensCalibGpuParams, vignetting_model) == 140);
static_assert(offsetof(LensCalibGpuParams, vignetting_terms) == 144);
// 144 + 3 × 4 = 156.
static_assert(offsetof(LensCalibGpuParams, crop_mode) == 156);
static_assert(offsetof(LensCalibGpuParams, crop) == 160);
// 160 + 4 × 4 = 176.
static_assert(offsetof(LensCalibGpuParams, reserved_mode) == 176);
static_assert(offsetof(LensCalibGpuParams, apply_vignetting) == 180);
static_assert(offsetof(LensCalibGpuParams, apply_distortion) == 184);
static_assert(offsetof(LensCalibGpuParams, apply_tca) == 188);
static_assert(offsetof(LensCalibGpuParams, apply_projection) == 192);
static_assert(offsetof(LensCalibGpuParams, apply_crop) == 196);
static_assert(offsetof(LensCalibGpuParams, apply_circle_crop) == 200);
static_assert(offsetof(LensCalibGpuParams, manual_scale) == 204);
static_assert(offsetof(LensCalibGpuParams, auto_scale) == 208);
static_assert(offsetof(LensCalibGpuParams, manual_scale_value) == 212);
static_assert(offsetof(LensCalibGpuParams, scale) == 216);
static_assert(offsetof(LensCalibGpuParams, reserved) == 220);
// 220 + 36 = 256; reserved is the only byte array, so a change to its length shows up first here.
static_assert(offsetof(LensCalibGpuParams, distortion_only) == 256);
static_assert(offsetof(LensCalibGpuParams, vignetting_only) == 260);
static_assert(offsetof(LensCalibGpuParams, reserved_flag) == 264);

}  // namespace varnix
