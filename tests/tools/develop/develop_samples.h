// The raw samples of scripts/make_raw_samples.py, generated once per test program into a scratch
// directory that lives until the program ends, and the manifest describing what each was meant to carry.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace varnix::develop::test {

struct SampleSet {
  std::filesystem::path dir;
  nlohmann::json manifest;  // samples.json
};

// "demo" or "test" (the photographs and the chart, docs/raw_samples.md), "errors" (raw files
// without an RGB mosaic), "damaged" (raw files whose image data is missing or broken) or
// "orientations" (one mosaic with each EXIF orientation).
const SampleSet& Samples(const std::string& set);

}  // namespace varnix::develop::test
