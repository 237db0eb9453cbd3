// What a developed picture file carries beside its pixels, read back by exiv2 and lcms2.
#pragma once

#include <exiv2/exif.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnix::develop::test {

struct PictureMetadata {
  Exiv2::ExifData exif;
  std::vector<uint8_t> icc_profile;
};

PictureMetadata ReadPictureMetadata(const std::filesystem::path& path);

// exiv2's text of the EXIF value `key` ("1/125", "Canon"), "" when the file has none.
std::string ExifText(const Exiv2::ExifData& exif, const std::string& key);

// Expects an RGB profile with sRGB's primaries (adapted to D50, as ICC profiles hold them) and its
// tone curve.
void ExpectSrgbProfile(const std::vector<uint8_t>& icc_profile, const std::string& context);

}  // namespace varnix::develop::test
