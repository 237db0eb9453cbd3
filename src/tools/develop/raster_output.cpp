/*
 * Picks the output format, checks the target before any developing, turns the picture upright and
 * writes it. RasterFormatOf and RasterFormatNamed map an extension or a --format name to a format.
 * CheckOutputPath runs up front the tests whose failure publishing would otherwise report only at
 * the end. WriteRaster encodes and then publishes, and each step turns library exceptions into
 * DevelopError with an exit code and the path.
 */
#include "tools/develop/raster_output.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>

#include "platform/file_publish.h"
#include "tools/develop/develop_error.h"
#include "tools/develop/raster_encoders.h"

namespace varnix::develop {

std::optional<RasterFormat> RasterFormatOf(const std::filesystem::path& path) {
  // extension() keeps the dot; bytes pass through unsigned char before tolower, so "photo.TIFF"
  // becomes ".tiff".
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".png") return RasterFormat::kPng;
  if (extension == ".tif" || extension == ".tiff") return RasterFormat::kTiff;
  if (extension == ".jpg" || extension == ".jpeg") return RasterFormat::kJpeg;
  return std::nullopt;
}

std::optional<RasterFormat> RasterFormatNamed(const std::string& name) {
  if (name == "png") return RasterFormat::kPng;
  // Only these lowercase names match; "tif" or "jpg" give nullopt.
  if (name == "tiff") return RasterFormat::kTiff;
  if (name == "jpeg") return RasterFormat::kJpeg;
  return std::nullopt;
}

const char* RasterExtension(RasterFormat format) {
  switch (format) {
    case RasterFormat::kPng: return ".png";
    case RasterFormat::kTiff: return ".tiff";
    case RasterFormat::kJpeg: return ".jpg";
  }
  // Reached only for a value outside the enumerators.
  return ".png";
}

void CheckOutputPath(const std::filesystem::path& path, bool force) {
  std::error_code error;
  // The error_code overload does not throw: a missing path yields a not-found status that fails
  // both tests below, so a new file passes them.
  const auto status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status)) {
    throw DevelopError(ExitCode::kOutputUnwritable, path.string() + ": is a directory");
  }
  if (std::filesystem::exists(status) && !force) {
    throw DevelopError(ExitCode::kOutputExists, path.string() + ": already exists (use --force to replace it)");
  }
  // A bare file name is checked against the current directory.
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
  if (!std::filesystem::is_directory(directory, error)) {
    throw DevelopError(ExitCode::kOutputUnwritable,
                       path.string() + ": the directory " + directory.string() + " does not exist");
  }
  try {
    // Probes that the directory takes a new file, with its system_error turned into
    // kOutputUnwritable.
    platform::CheckCanPublish(path);
  } catch (const std::system_error& failure) {
    throw DevelopError(ExitCode::kOutputUnwritable, path.string() + ": " + failure.what());
  }
}

cv::Mat Orient(const cv::Mat& image, int flip) {
  // Bit 4 transposes the picture after bits 2 (turn upside down) and 1 (mirror left to right) flipped
  // it; EXIF orientations 2 to 8 are flips 1, 3, 2, 4, 6, 7 and 5.
  cv::Mat upright;
  // Orientation 6 is flip 6: the low bits are 2, so the image is turned upside down, then bit 4
  // transposes it.
  switch (flip & 3) {
    case 0: upright = image; break;
    case 1: cv::flip(image, upright, 1); break;
    case 2: cv::flip(image, upright, 0); break;
    case 3: cv::flip(image, upright, -1); break;
  }
  // Without bit 4 the flipped image is returned; flip 0 returns a header sharing `image`'s pixels,
  // not a copy.
  if ((flip & 4) == 0) return upright;
  cv::Mat transposed;
  cv::transpose(upright, transposed);
  return transposed;
}

std::vector<unsigned char> EncodeRaster(const cv::Mat& bgr16, const ShotMetadata& shot, const RasterSettings& settings,
                                        const std::filesystem::path& path) {
  std::vector<unsigned char> bytes;
  try {
    switch (settings.format) {
      case RasterFormat::kPng: bytes = EncodePng(bgr16, shot); break;
      case RasterFormat::kTiff: bytes = EncodeTiff(bgr16, shot); break;
      case RasterFormat::kJpeg: bytes = EncodeJpeg(bgr16, settings.jpeg_quality, shot); break;
    }
  } catch (const std::exception& error) {
    // Any std::exception from an encoder, allocation failures included, becomes kFailed naming the
    // output path.
    throw DevelopError(ExitCode::kFailed, path.string() + ": the image could not be encoded (" + error.what() + ")");
  }
  return bytes;
}

void PublishRaster(std::span<const unsigned char> bytes, const std::filesystem::path& path, bool force) {
  try {
    platform::PublishFile(path, bytes, force);
  } catch (const platform::FileExistsError&) {
    throw DevelopError(ExitCode::kOutputExists, path.string() + ": already exists (use --force to replace it)");
  } catch (const std::system_error& error) {
    throw DevelopError(ExitCode::kOutputUnwritable, path.string() + ": " + error.what());
  }
}

void WriteRaster(const cv::Mat& bgr16, const ShotMetadata& shot, const RasterSettings& settings,
                 const std::filesystem::path& path, bool force) {
  PublishRaster(EncodeRaster(bgr16, shot, settings, path), path, force);
}

}  // namespace varnix::develop
