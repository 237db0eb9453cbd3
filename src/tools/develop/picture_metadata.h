// What a developed picture carries beside its pixels: the sRGB colour profile and the shot's EXIF.
#pragma once

#include <exiv2/exif.hpp>

#include <cstdint>
#include <vector>

#include "tools/develop/raw_file.h"

namespace varnix::develop {

// lcms2's built-in sRGB profile, the encoding of the developed pixels, as an ICC file.
std::vector<uint8_t> SrgbIccProfile();

// The shot's camera, lens, exposure and date; orientation 1, as the pixels are already upright; the
// sRGB colour space. Unknown values are left out, and text is cut at 255 bytes (no real camera or
// lens name comes near it; a JPEG file holds at most 64 KiB of EXIF).
Exiv2::ExifData ShotExif(const ShotMetadata& shot);

// ShotExif as one TIFF-structured block, byte-order mark first: the content of PNG's eXIf chunk, and
// of JPEG's APP1 segment after "Exif\0\0".
std::vector<uint8_t> ExifBlock(const ShotMetadata& shot);

}  // namespace varnix::develop
