// Picture files in memory. Failures throw std::runtime_error naming the format and the library's
// complaint.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace varnix::develop {

// `bgr16`: CV_16UC3, blue first. The file has 8 bits, at `quality` (1 to 100) with libjpeg's scaling of
// its tables.
std::vector<uint8_t> EncodeJpeg(const cv::Mat& bgr16, int quality);

}  // namespace varnix::develop
