// Camera raw files through LibRaw: the visible mosaic, normalised to [0, 1] and white-balanced as
// shot, with its colour-filter layout, colour matrix, orientation and the shot's lens metadata.
//
// Files come from anywhere, so the size they claim is checked before anything is decoded: LibRaw's
// whole raw area, margins included, may hold at most kMaxRawPixels pixels (or a lower limit the
// caller sets). Reading a file then allocates at most 12 bytes per pixel of that limit, 3 GiB at the
// default, besides the input and LibRaw's row buffers: LibRaw's image buffer (2 bytes per pixel for a
// mosaic, 8 for its legacy four-channel decoders; its max_raw_memory_mb is set to refuse more) and the
// float mosaic (4).
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>

#include "tilegate/cfa_pattern.h"

namespace varnix::develop {

struct ShotMetadata {
  std::string camera_maker;
  std::string camera_model;
  std::string lens_maker;
  std::string lens_model;
  float focal_length = 0.0f;    // mm; 0 when unknown
  float aperture = 0.0f;        // f-number; 0 when unknown
  float focus_distance = 0.0f;  // metres (EXIF SubjectDistance); 0 when unknown
  float exposure_time = 0.0f;   // seconds; 0 when unknown
  float iso = 0.0f;             // 0 when unknown
  std::time_t timestamp = 0;    // the camera clock at the shot, read as local time; 0 when unknown
};

// Colour of each cell of the repeating filter tile: 0 red, 1 green, 2 blue, 3 LibRaw's second green
// of a Bayer cell. Index period * row + col from the top-left visible pixel.
struct CfaLayout {
  int period = 2;  // 2 for Bayer, 6 for X-Trans
  std::array<int, 36> colors{};

  int ColorAt(int row, int col) const { return colors[period * (row % period) + col % period]; }
  // "RGGB", or six rows of six letters for X-Trans.
  std::string Describe() const;
};

struct RawMosaic {
  cv::Mat cfa;  // CV_32FC1, the visible area: (value - black) / (white - black) x white balance, clipped to 1
  CfaLayout layout;
  cv::Matx33f camera_to_srgb;  // white-balanced camera RGB to linear sRGB (LibRaw's rgb_cam)
  cv::Vec3f white_balance;     // multipliers applied, green 1
  float black_level = 0.0f;    // mean black level over the four channels, in raw units
  float white_level = 0.0f;    // raw units
  int flip = 0;  // LibRaw orientation (Orient): 0 none, 3 half a turn, 5 and 6 a quarter turn, 1 2 4 7 mirrored
  ShotMetadata shot;
};

// 2^28, 16384 x 16384: beyond the largest single-shot sensors (about 150 million pixels).
inline constexpr int64_t kMaxRawPixels = int64_t{1} << 28;

// Throws DevelopError: kInputUnreadable, kNotRaw (also for raw data that is missing or that LibRaw could
// not fully read, and for a raw area beyond kMaxRawPixels) or kNoMosaic with a one-line message.
RawMosaic ReadRawFile(const std::filesystem::path& path);
// The same for a file's bytes in memory, `name` standing for the file in messages; `max_pixels` may
// lower the size limit further.
RawMosaic ReadRawBytes(std::span<const uint8_t> bytes, const std::string& name, int64_t max_pixels = kMaxRawPixels);

// The engine's description of a LibRaw filter layout (LibRaw's second green is green).
RawCfaPattern ToRawCfaPattern(const CfaLayout& layout);

}  // namespace varnix::develop
