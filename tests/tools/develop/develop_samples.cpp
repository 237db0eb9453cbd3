/*
 * Generates each named raw sample set at most once per test process, by running the Python sample
 * script into a fresh temporary directory and then parsing its samples.json manifest. Samples
 * keeps each ScratchSamples in a function-static map keyed by set name, so later calls return the
 * same SampleSet. The directories are removed only when that map is destroyed at program exit.
 */
#include "tools/develop/develop_samples.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

namespace varnix::develop::test {
namespace {

class ScratchSamples {
 public:
  explicit ScratchSamples(const std::string& set) {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnix-raw-samples-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    samples_.dir = pattern;
    const char* python = std::getenv("VARNIX_PYTHON");
    const char* source = std::getenv("VARNIX_SOURCE_DIR");
    if (python == nullptr || source == nullptr)
      throw std::runtime_error("VARNIX_PYTHON and VARNIX_SOURCE_DIR must be set");
    const std::string command = std::string(python) + " " + source + "/scripts/make_raw_samples.py --set " + set +
                                " --out " + samples_.dir.string() + " --lens-tool " + VARNIX_RAW_SAMPLE_LENS +
                                " > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sample generation failed: " + command);
    samples_.manifest = nlohmann::json::parse(std::ifstream(samples_.dir / "samples.json"));
  }
  ~ScratchSamples() {
    std::error_code ignored;
    std::filesystem::remove_all(samples_.dir, ignored);
  }
  const SampleSet& samples() const { return samples_; }

 private:
  SampleSet samples_;
};

}  // namespace

const SampleSet& Samples(const std::string& set) {
  static std::map<std::string, std::unique_ptr<ScratchSamples>> generated;
  auto& entry = generated[set];
  // operator[] leaves an empty entry for a new set, and it is filled here. If construction throws,
  // the entry stays empty and the next call tries again.
  if (!entry) entry = std::make_unique<ScratchSamples>(set);
  return entry->samples();
}

}  // namespace varnix::develop::test
