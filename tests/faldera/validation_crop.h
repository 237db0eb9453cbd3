// The shipped networks' fixture (tests/faldera/data, written by training/write_engine_fixture.py): for a
// crop of a validation photograph, its linear one-channel mosaic ("cfa"), the gamma-encoded 3-plane
// network input made from it ("input") and the training framework's output for that input ("rgb").
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "faldera/safetensors.h"

namespace varnix::test {

inline std::filesystem::path SourceDir() {
  const char* source = std::getenv("VARNIX_SOURCE_DIR");
  EXPECT_NE(source, nullptr) << "VARNIX_SOURCE_DIR must be set";
  return source == nullptr ? std::filesystem::path() : std::filesystem::path(source);
}

inline nn::SafetensorsTensorMap ValidationCrop(const std::string& variant) {
  return nn::LoadSafetensors(SourceDir() / "tests" / "faldera" / "data" / (variant + "_validation_crop.safetensors"));
}

}  // namespace varnix::test
