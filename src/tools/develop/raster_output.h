// The developed picture as a 16-bit PNG or TIFF or an 8-bit JPEG, with the sRGB profile and the shot's
// EXIF, published atomically.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/develop/raw_file.h"

namespace varnix::develop {

enum class RasterFormat { kPng, kTiff, kJpeg };

struct RasterSettings {
  RasterFormat format = RasterFormat::kPng;
  int jpeg_quality = 92;  // 1 to 100
};

// By the extension: .png, .tif or .tiff, .jpg or .jpeg (any case); empty for any other.
std::optional<RasterFormat> RasterFormatOf(const std::filesystem::path& path);
// By the names --format takes: "png", "tiff", "jpeg".
std::optional<RasterFormat> RasterFormatNamed(const std::string& name);
// The extension pictures of `format` get in an output directory: ".png", ".tiff" or ".jpg".
const char* RasterExtension(RasterFormat format);

// Fails early, before any work: DevelopError kOutputExists when `path` exists and `force` is off,
// kOutputUnwritable when its directory does not exist, takes no new file (the temporary file of the
// publishing is created and removed there) or `path` names a directory.
void CheckOutputPath(const std::filesystem::path& path, bool force);

// The image turned upright for LibRaw's orientation code (0 to 7; bits above are ignored), as LibRaw
// turns its own output: mirrored orientations included.
cv::Mat Orient(const cv::Mat& image, int flip);

// Encodes `bgr16` (CV_16UC3, upright) in `settings.format` with the sRGB profile and `shot` as EXIF;
// DevelopError kFailed, naming `path`, when it cannot.
std::vector<unsigned char> EncodeRaster(const cv::Mat& bgr16, const ShotMetadata& shot, const RasterSettings& settings,
                                        const std::filesystem::path& path);

// Publishes encoded bytes: a temporary file in the same directory renamed onto `path`, so a failure
// leaves no partial file and, without `force`, an existing file is never replaced. DevelopError
// kOutputExists or kOutputUnwritable on failure.
void PublishRaster(std::span<const unsigned char> bytes, const std::filesystem::path& path, bool force);

// EncodeRaster, then PublishRaster.
void WriteRaster(const cv::Mat& bgr16, const ShotMetadata& shot, const RasterSettings& settings,
                 const std::filesystem::path& path, bool force);

}  // namespace varnix::develop
