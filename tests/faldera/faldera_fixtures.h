// Weight files, inputs and double-precision reference outputs written once per test program by
// faldera_reference.py (numpy and the official safetensors package), in a private directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "faldera/safetensors_files.h"

namespace varnix::test {

// Runs `script` (relative to the source tree) with the tests' Python on `out_dir`; a failure fails the
// calling test.
inline void RunFixtureScript(const std::string& script, const std::filesystem::path& out_dir) {
  const char* python = std::getenv("VARNIX_PYTHON");
  const char* source = std::getenv("VARNIX_SOURCE_DIR");
  if (python == nullptr || source == nullptr) {
    ADD_FAILURE() << "VARNIX_PYTHON and VARNIX_SOURCE_DIR must be set";
    return;
  }
  const std::string command =
      std::string("\"") + python + "\" \"" + source + "/" + script + "\" \"" + out_dir.string() + "\"";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

class FalderaFixtures {
 public:
  // Written on first use; a failure to run the script fails the calling test.
  static const std::filesystem::path& Directory() {
    static const std::unique_ptr<nn::testing::ScratchDirectory> dir = Write();
    return dir->path();
  }

 private:
  static std::unique_ptr<nn::testing::ScratchDirectory> Write() {
    auto dir = std::make_unique<nn::testing::ScratchDirectory>();
    RunFixtureScript("tests/faldera/faldera_reference.py", dir->path());
    return dir;
  }
};

}  // namespace varnix::test
