// A demosaic program that does not build: this program runs from a private folder whose OpenCL asset
// folder (next to the executable, where the program store looks first) carries a trunk source with a
// syntax error. Loading fails with the compiler's message, nothing is cached or left allocated, and every
// later call fails the same clear way instead of running a half-loaded network.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "faldera/faldera_fixtures.h"
#include "opencl/context/opencl_api_counters.h"
#include "platform/paths.h"
#include "tilegate/opencl/opencl_faldera_model_cache.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kShaderDir = "decoders/processor/operators/gpu/opencl_shader";

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The asset folder the program store resolves to: a checksum list (only its presence counts), the real
// structural source and a broken trunk source.
void WritePrivateAssets() {
  const fs::path assets = platform::ExecutableDirectory() / "opencl";
  WriteFile(assets / "runtime-assets.sha256", "");
  WriteFile(assets / kShaderDir / "faldera_conv.cl", "__kernel void faldera_conv3x3_nhwc4_bias_relu( {\n");
  fs::copy_file(fs::path(std::getenv("VARNIX_SOURCE_DIR")) / "src" / kShaderDir / "faldera_structural.cl",
                assets / kShaderDir / "faldera_structural.cl", fs::copy_options::overwrite_existing);
}

TEST(OpenClDemosaicBuildFailure, LoadFailsWithTheCompilerMessageAndLeavesNothingBehind) {
  WritePrivateAssets();
  opencl::FalderaModelCache cache;
  const uint64_t live = opencl::LiveClDeviceBytes();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(cache.EnsureLoaded(FalderaVariant::Bayer, FalderaFixtures::Directory()));
    const std::string error = cache.LastError();
    EXPECT_EQ(error.rfind("Kilnworks: program='raw_faldera_conv_bayer'", 0), 0u) << error;
    EXPECT_NE(error.find("failed to build program (OpenCL error -11)."), std::string::npos) << error;
    EXPECT_NE(error.find("\nerror"), std::string::npos) << error;  // the compiler's log follows
    EXPECT_FALSE(cache.IsLoaded(FalderaVariant::Bayer));
    EXPECT_EQ(cache.ResidentWeightBytes(), 0u);
    EXPECT_EQ(opencl::LiveClDeviceBytes(), live);
  }
}

}  // namespace
}  // namespace varnix::test
