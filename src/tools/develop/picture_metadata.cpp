/*
 * Builds what goes beside the developed pixels: an sRGB ICC profile from lcms2, with its creation
 * date overwritten so output bytes repeat, and EXIF taken from ShotMetadata. Exiv2 encodes that
 * EXIF as a little-endian TIFF block. Numbers are written only when Known accepts them, and text
 * only when non-empty.
 */
#include "tools/develop/picture_metadata.h"

#include <lcms2.h>
#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

namespace varnix::develop {
namespace {

constexpr size_t kLongestText = 255;
// The ICC header's creation date, which lcms2 sets to the moment the profile is made: fixed, so that
// developing a file twice gives the same bytes.
constexpr size_t kIccDateOffset = 24;
constexpr uint8_t kIccDate[12] = {0x07, 0xe8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};  // 2024-01-01 00:00:00

// A recorded value, not "unknown" (0) nor beyond what its EXIF rational holds.
bool Known(float value, float largest) { return std::isfinite(value) && value >= 1e-6f && value <= largest; }

// Hundredths: exact for the values cameras record (f/2.8, 24 mm, 1.5 m).
Exiv2::URational Hundredths(float value) { return {static_cast<uint32_t>(std::lround(value * 100.0)), 100}; }

// 1/125 s stays 1/125; other times to the millisecond.
Exiv2::URational ExposureTime(float seconds) {
  // Callers pass only values Known accepted, so seconds is at least 1e-6 and the division is
  // finite.
  const double per_second = 1.0 / seconds;
  const double whole = std::round(per_second);
  // 1/125 s: 0.008 gives 125.0, within 0.125 of 125, so {1,125}. 0.3 s gives 3.33, off by 0.33, so
  // {300,1000}. 2 s is not below one second, so {2000,1000}.
  if (seconds < 1.0f && std::fabs(per_second - whole) < 1e-3 * per_second) return {1, static_cast<uint32_t>(whole)};
  return {static_cast<uint32_t>(std::lround(seconds * 1000.0)), 1000};
}

void SetText(Exiv2::ExifData& exif, const char* key, const std::string& text) {
  if (!text.empty()) exif[key] = text.substr(0, kLongestText);
}

}  // namespace

std::vector<uint8_t> SrgbIccProfile() {
  const std::unique_ptr<void, decltype(&cmsCloseProfile)> profile(cmsCreate_sRGBProfile(), &cmsCloseProfile);
  cmsUInt32Number size = 0;
  // The first save, with no buffer, only reports the size; the second writes into a buffer of that
  // size.
  if (!profile || !cmsSaveProfileToMem(profile.get(), nullptr, &size)) {
    throw std::runtime_error("lcms2 could not make the sRGB profile");
  }
  std::vector<uint8_t> bytes(size);
  // The size is also checked to reach past the date field, so the copy below stays inside the
  // profile.
  if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size) || size < kIccDateOffset + sizeof(kIccDate)) {
    throw std::runtime_error("lcms2 could not save the sRGB profile");
  }
  std::copy(std::begin(kIccDate), std::end(kIccDate), bytes.begin() + kIccDateOffset);
  return bytes;
}

Exiv2::ExifData ShotExif(const ShotMetadata& shot) {
  Exiv2::ExifData exif;
  SetText(exif, "Exif.Image.Make", shot.camera_maker);
  SetText(exif, "Exif.Image.Model", shot.camera_model);
  exif["Exif.Image.Orientation"] = uint16_t{1};
  SetText(exif, "Exif.Photo.LensMake", shot.lens_maker);
  SetText(exif, "Exif.Photo.LensModel", shot.lens_model);
  // The upper limits keep the scaled value inside uint32_t: 1e7 x 100 and 1e6 x 1000 are both 1e9.
  // ISO is capped at 65535 to fit its 16-bit tag.
  if (Known(shot.exposure_time, 1e6f)) exif["Exif.Photo.ExposureTime"] = ExposureTime(shot.exposure_time);
  if (Known(shot.aperture, 1e7f)) exif["Exif.Photo.FNumber"] = Hundredths(shot.aperture);
  if (Known(shot.iso, 1e9f)) exif["Exif.Photo.ISOSpeedRatings"] = static_cast<uint16_t>(std::min(shot.iso, 65535.0f));
  if (Known(shot.focal_length, 1e7f)) exif["Exif.Photo.FocalLength"] = Hundredths(shot.focal_length);
  if (Known(shot.focus_distance, 1e7f)) exif["Exif.Photo.SubjectDistance"] = Hundredths(shot.focus_distance);
  std::tm local{};
  // A zero timestamp counts as no date. The time is the process's local zone, and only a
  // 19-character result is written; any other length leaves the tag out.
  if (shot.timestamp != 0 && localtime_r(&shot.timestamp, &local) != nullptr) {
    char date[32];
    if (std::strftime(date, sizeof(date), "%Y:%m:%d %H:%M:%S", &local) == 19) {
      exif["Exif.Photo.DateTimeOriginal"] = std::string(date);
    }
  }
  exif["Exif.Photo.ColorSpace"] = uint16_t{1};  // sRGB
  return exif;
}

std::vector<uint8_t> ExifBlock(const ShotMetadata& shot) {
  Exiv2::Blob block;
  Exiv2::ExifParser::encode(block, Exiv2::littleEndian, ShotExif(shot));
  return block;
}

}  // namespace varnix::develop
