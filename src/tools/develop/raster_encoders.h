// Picture files in memory, each with the sRGB profile and the shot's EXIF where its format keeps them:
// PNG iCCP and eXIf chunks, TIFF tag 34675 and an EXIF directory, JPEG APP2 and APP1 segments.
// Failures throw std::runtime_error naming the format and the library's complaint.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

#include "tools/develop/raw_file.h"

namespace varnix::develop {

// `bgr16`: CV_16UC3, blue first, as every encoder here takes it. PNG and TIFF keep the 16 bits.
std::vector<uint8_t> EncodePng(const cv::Mat& bgr16, const ShotMetadata& shot);
std::vector<uint8_t> EncodeTiff(const cv::Mat& bgr16, const ShotMetadata& shot);
// 8 bits, at `quality` (1 to 100) with libjpeg's scaling of its tables.
std::vector<uint8_t> EncodeJpeg(const cv::Mat& bgr16, int quality, const ShotMetadata& shot);

}  // namespace varnix::develop
