// The bytes of a sealed image, for the tests that compare them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/sealed_image.h"

namespace varnix::testing {

inline std::string Contents(const platform::SealedImage& image) {
  std::string bytes;
  EXPECT_TRUE(image.ReadAll([&bytes](const char* data, size_t size) { bytes.append(data, size); }));
  return bytes;
}

}  // namespace varnix::testing
