// The weight files the build ships: the model search finds them beside the programs and in the source
// tree, the loader accepts them, and they compute what the training framework computed for a crop of a
// validation photograph (tests/faldera/data, written by training/write_engine_fixture.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "faldera/faldera_model_cache.h"
#include "network_pass.h"
#include "platform/paths.h"
#include "validation_crop.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ShippedWeights, FoundBesideTheProgramsAndInTheSourceTree) {
  ASSERT_FALSE(SourceDir().empty()) << "VARNIX_SOURCE_DIR must be set";
  ASSERT_EQ(unsetenv("VARNIX_FALDERA_MODEL_DIR"), 0);
  const fs::path installed = FalderaModelCache::ResolveModelDir({});
  EXPECT_EQ(installed, platform::ExecutableDirectory() / "config" / "models");
  const fs::path source = SourceDir() / "src" / "config" / "models";
  EXPECT_EQ(faldera_detail::SearchModelDir({{}, std::nullopt, {}, SourceDir()}), source);
  for (const char* file : {"bayer.safetensors", "xtrans.safetensors"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(Bytes(source / file).empty());
    EXPECT_TRUE(Bytes(installed / file) == Bytes(source / file)) << "the build copies the source tree's file";
  }
}

template <typename Net>
void ExpectAsTrained(const Net& net, const std::string& variant) {
  SCOPED_TRACE(variant);
  const nn::SafetensorsTensorMap crop = ValidationCrop(variant);
  const nn::SafetensorsTensor& input = crop.tensors.at("input");
  const nn::SafetensorsTensor& want = crop.tensors.at("rgb");
  ASSERT_EQ(want.shape[0], Net::OutputHeight(static_cast<int>(input.shape[2]), static_cast<int>(input.shape[3])));
  const std::vector<float> got = RunPass(net, input, false);
  ASSERT_EQ(got.size(), want.data.size());
  EXPECT_LT(RelativeError(got, want.data), 1e-4);
}

TEST(ShippedWeights, ComputeWhatTheTrainingFrameworkComputed) {
  ASSERT_EQ(unsetenv("VARNIX_FALDERA_MODEL_DIR"), 0);
  FalderaModelCache cache;
  ASSERT_TRUE(cache.EnsureLoaded(FalderaVariant::Bayer, {})) << cache.LastError();
  ASSERT_TRUE(cache.EnsureLoaded(FalderaVariant::XTrans, {})) << cache.LastError();
  ExpectAsTrained(cache.Bayer(), "bayer");
  ExpectAsTrained(cache.XTrans(), "xtrans");
}

}  // namespace
}  // namespace varnix::test
