// The networks' fixtures (tests/faldera) plus the engine's whole-frame cases computed from them by
// engine_reference.py, and helpers shared by the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "faldera/faldera_fixtures.h"
#include "faldera/safetensors.h"
#include "include/gpu/device_image.h"
#include "tilegate/cfa_pattern.h"

namespace varnix::test {

inline const std::filesystem::path& EngineFixtures() {
  static const bool written = [] {
    RunFixtureScript("tests/tilegate/engine_reference.py", FalderaFixtures::Directory());
    return true;
  }();
  static_cast<void>(written);
  return FalderaFixtures::Directory();
}

inline nlohmann::json EngineCases() {
  std::ifstream file(EngineFixtures() / "engine_cases.json");
  return nlohmann::json::parse(file);
}

// A pattern of `kind` whose RGB (and raw) codes are `codes` (4 Bayer or 36 X-Trans values, row-major).
inline RawCfaPattern PatternOf(RawCfaKind kind, const std::vector<int>& codes) {
  RawCfaPattern pattern;
  pattern.kind = kind;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (kind == RawCfaKind::XTrans) {
      pattern.xtrans.rgb_color[i] = pattern.xtrans.raw_color[i] = codes[i];
    } else {
      pattern.bayer.rgb_color[i] = pattern.bayer.raw_color[i] = codes[i];
    }
  }
  return pattern;
}

inline gpu::DeviceImage UploadCfa(const nn::SafetensorsTensor& tensor) {
  const cv::Mat host(static_cast<int>(tensor.shape[0]), static_cast<int>(tensor.shape[1]), CV_32FC1,
                     const_cast<float*>(tensor.data.data()));
  return gpu::DeviceImage(host);
}

// The top-left rows x cols pixels of an image, as floats (channels interleaved).
inline std::vector<float> DownloadRegion(const gpu::DeviceImage& image, int rows, int cols) {
  cv::Mat host;
  image(cv::Rect(0, 0, cols, rows)).download(host);
  std::vector<float> values;
  for (int y = 0; y < rows; ++y) {
    const float* row = host.ptr<float>(y);
    values.insert(values.end(), row, row + static_cast<size_t>(cols) * host.channels());
  }
  return values;
}

}  // namespace varnix::test
