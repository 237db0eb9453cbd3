// A demosaic program that does not build: this program runs from a private folder whose OpenCL asset
// folder (next to the executable, where the program store looks first) carries a trunk source with a
// syntax error. Loading fails with the compiler's message, nothing is cached or left allocated, and every
// later call fails the same clear way instead of running a half-loaded network; the engine's calls
// report that message in their records and leave their workspace empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "faldera/faldera_fixtures.h"
#include "opencl/context/opencl_api_counters.h"
#include "opencl_buffers.h"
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
// structural sources and a broken trunk source.
void WritePrivateAssets() {
  const fs::path assets = platform::ExecutableDirectory() / "opencl";
  WriteFile(assets / "runtime-assets.sha256", "");
  WriteFile(assets / kShaderDir / "faldera_conv.cl", "__kernel void faldera_conv3x3_nhwc4_bias_relu( {\n");
  for (const fs::path& source : {fs::path("tilegate/cfa_mirror.h"), fs::path(kShaderDir) / "faldera_structural.cl"}) {
    fs::create_directories((assets / source).parent_path());
    fs::copy_file(fs::path(std::getenv("VARNIX_SOURCE_DIR")) / "src" / source, assets / source,
                  fs::copy_options::overwrite_existing);
  }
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

TEST(OpenClDemosaicBuildFailure, EngineCallsReportTheCompilerMessageAndAllocateNothing) {
  WritePrivateAssets();
  const std::vector<float> mosaic(64 * 64, 0.5f);
  opencl::ClDeviceBuffer cfa(mosaic.size() * sizeof(float), "test cfa");
  cfa.Write(mosaic.data(), mosaic.size(), "test cfa");
  const OpenCL::OpenClImageView view{cfa.get(), 64, 64, 1, 64 * 4};
  TestOpenClEngine engine;
  const RawCfaPattern bayer = FalderaTrainingPattern(RawCfaKind::Bayer);
  const uint64_t live = opencl::LiveClDeviceBytes();
  OpenCL::OpenClFloatImage rgb;
  for (const bool tile : {false, true}) {
    SCOPED_TRACE(tile ? "student tile" : "whole frame");
    const OpenCL::NeuralDemosaicResult result =
        tile ? OpenCL::EnqueueDemosaicStudentTileWithNeuralEngine(view, {0, 0}, bayer, rgb, engine.options)
             : OpenCL::EnqueueDemosaicWithNeuralEngine(view, bayer, rgb, engine.options);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.output_offset, tile ? 31 : 17);
    EXPECT_EQ(result.error.rfind("Kilnworks: program='raw_faldera_conv_bayer'", 0), 0u) << result.error;
    EXPECT_NE(result.error.find("\nerror"), std::string::npos) << result.error;
    EXPECT_TRUE(rgb.empty());
    EXPECT_EQ(engine.workspace.OwnedDeviceBytes(), 0u);
    EXPECT_EQ(opencl::LiveClDeviceBytes(), live);
  }
}

}  // namespace
}  // namespace varnix::test
