// Cross-check against files written by the official safetensors package from numpy arrays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "faldera/safetensors.h"
#include "faldera/safetensors_files.h"

namespace varnix::nn {
namespace {

// Reads the file in binary mode, so its bytes can be compared exactly against the loader's float
// data.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SafetensorsPythonTest : public ::testing::Test {
 protected:
  // Runs the fixture script once for the whole suite: it writes the .safetensors files and
  // manifest.json into a scratch directory. A failed ASSERT here only returns from this function
  // and leaves dir_ or manifest_ unset, which is why SetUp checks both again.
  static void SetUpTestSuite() {
    const char* python = std::getenv("VARNIX_PYTHON");
    const char* source = std::getenv("VARNIX_SOURCE_DIR");
    ASSERT_NE(python, nullptr) << "VARNIX_PYTHON is not set";
    ASSERT_NE(source, nullptr) << "VARNIX_SOURCE_DIR is not set";
    dir_ = new testing::ScratchDirectory();
    // Each path is quoted so that spaces in it survive the shell that std::system runs.
    const std::string command = std::string("\"") + python + "\" \"" + source +
                                "/tests/faldera/write_safetensors_fixtures.py\" \"" + dir_->path().string() + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    manifest_ = nlohmann::json::parse(ReadAll(dir_->path() / "manifest.json"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Stops every test at once when suite setup failed, instead of letting it dereference a null
  // dir_ or read an empty manifest.
  void SetUp() override {
    ASSERT_NE(dir_, nullptr);
    ASSERT_TRUE(manifest_.is_object());
  }

  // Returns the loader's exception text, or "(loaded)" when the file was accepted, so a test
  // compares a single string.
  static std::string LoadError(const char* file) {
    try {
      LoadSafetensors(dir_->path() / file);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "(loaded)";
  }

  // Static, so all tests in the suite share the scratch directory and the manifest; the directory
  // is deleted in TearDownTestSuite.
  static inline testing::ScratchDirectory* dir_ = nullptr;
  static inline nlohmann::json manifest_;
};

TEST_F(SafetensorsPythonTest, LoadsTheSameValuesShapesAndMetadata) {
  for (const char* file : {"mixed.safetensors", "large.safetensors", "empty.safetensors"}) {
    SCOPED_TRACE(file);
    const nlohmann::json& expected = manifest_.at(file);
    const SafetensorsTensorMap map = LoadSafetensors(dir_->path() / file);

    // Compares the counts first, because the loop below visits only the expected names and would
    // miss an extra loaded tensor.
    ASSERT_EQ(map.tensors.size(), expected.at("tensors").size());
    for (const auto& [name, tensor] : expected.at("tensors").items()) {
      SCOPED_TRACE(name);
      const auto shape = tensor.at("shape").get<std::vector<int64_t>>();
      const SafetensorsTensor& loaded = map.tensors.at(name);
      EXPECT_EQ(loaded.shape, shape);
      // The manifest names a file that holds each tensor's raw bytes; comparing bytes rather than
      // floats makes NaN payloads and -0.0 count.
      const std::string raw = ReadAll(dir_->path() / tensor.at("raw").get<std::string>());
      const std::string bytes(reinterpret_cast<const char*>(loaded.data.data()), loaded.data.size() * sizeof(float));
      EXPECT_TRUE(bytes == raw) << "values differ";
    }
    for (const auto& [key, value] : expected.at("metadata").items()) {
      EXPECT_EQ(map.metadata(key), value.get<std::string>()) << key;
    }
    // A key that was never written gives a view with null data, which keeps it apart from a key
    // whose value is an empty string.
    EXPECT_EQ(map.metadata("not-written").data(), nullptr);
  }
}

TEST_F(SafetensorsPythonTest, RefusesWhatTheFirstVersionDoesNotSupport) {
  // numpy's 0-d arrays carry one element, but an empty shape holds none here.
  EXPECT_EQ(LoadError("scalar.safetensors"), "safetensors: tensor 's' byte size 4 does not match F32 shape product 0");
  EXPECT_EQ(LoadError("half.safetensors"), "safetensors: tensor 'h' has unsupported dtype 'F16' (v1 requires F32)");
}

}  // namespace
}  // namespace varnix::nn
