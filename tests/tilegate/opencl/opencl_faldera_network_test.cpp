// Both networks on OpenCL (PoCL) against the CUDA networks on the host backend and the double-precision
// reference (tests/faldera/faldera_reference.py), with the same random-weight files and inputs; the
// shipped weights against the training framework; the loader's refusals against the CUDA loader's; the
// pass's argument checks and its slot discipline.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "faldera/faldera_fixtures.h"
#include "faldera/network_pass.h"
#include "faldera/validation_crop.h"
#include "opencl/context/opencl_api_counters.h"
#include "opencl_buffers.h"
#include "tilegate/opencl/opencl_faldera_model_cache.h"
#include "tilegate/opencl/opencl_faldera_network.h"

namespace varnix::test {
namespace {

// Registering the environment at static initialisation makes googletest run its SetUp, which
// builds the demosaic programs, before any test in this program; googletest owns the object, and
// the constant only exists so that the call runs.
const ::testing::Environment* const kPrograms = ::testing::AddGlobalTestEnvironment(new DemosaicProgramsBuiltFirst);

// Loads a safetensors file from the random-weight fixture directory that both the OpenCL and CUDA
// networks read.
nn::SafetensorsTensorMap Fixture(const std::string& file) {
  return nn::LoadSafetensors(FalderaFixtures::Directory() / file);
}

// One OpenCL pass into an image whose rows are padded, returning the out_h x out_w x 3 pixels.
template <typename Net>
std::vector<float> RunClPass(const Net& net, const nn::SafetensorsTensor& input, bool gamma,
                             opencl::OpenClActivationSlots& slots) {
  // The input tensor is laid out as 1 x 3 x H x W, so dimensions 2 and 3 give the height and
  // width; OutputWidth takes the width first and OutputHeight takes the height first.
  const int H = static_cast<int>(input.shape[2]);
  const int W = static_cast<int>(input.shape[3]);
  const int out_h = Net::OutputHeight(H, W);
  const int out_w = Net::OutputWidth(W, H);
  // Each output row holds out_w pixels of 3 floats (12 bytes per pixel), plus 64 bytes of padding
  // so that the pitch never equals the packed width; for out_w = 2 that is 24 + 64 = 88 bytes.
  const uint64_t pitch = out_w * 12 + 64;
  const opencl::ClDeviceBuffer planes = UploadCl(input.data);
  // The buffer spans a full pitch for every row, including the last, so the pass's size check
  // always has room.
  const opencl::ClDeviceBuffer rgb(pitch * out_h, "test rgb");
  net.ForwardHwcChannelsLast({planes.get(), H, W}, rgb.get(), pitch, slots, gamma);
  // ReadRowsCl waits for the queue before reading, then keeps only the 3 * out_w floats of each
  // row and drops the padding, so the result compares directly with the packed reference tensors.
  return ReadRowsCl(rgb.get(), out_h, 3 * out_w, pitch);
}

template <typename ClNet, typename CudaNet>
void ExpectMatchesCudaAndReference(const char* variant) {
  const nn::SafetensorsTensorMap weights = Fixture(std::string(variant) + ".safetensors");
  ClNet cl_net;
  cl_net.LoadWeights(weights);
  CudaNet cuda_net;
  // The CUDA loader takes a second argument, which is null here; both networks load from the same
  // parsed map.
  cuda_net.LoadWeights(weights, nullptr);
  const nn::SafetensorsTensorMap cases = Fixture(std::string("cases_") + variant + ".safetensors");
  opencl::OpenClActivationSlots slots;  // shared by every size: it grows, never shrinks
  // The callback runs once for each reference case, and the return value counts the cases visited;
  // a failed ASSERT inside the lambda only ends that case.
  const int checked = ForEachReferenceCase(
      variant, cases, [&](const nn::SafetensorsTensor& input, bool gamma, const nn::SafetensorsTensor& want) {
        const std::vector<float> got = RunClPass(cl_net, input, gamma, slots);
        const std::vector<float> cuda = RunPass(cuda_net, input, gamma);
        ASSERT_EQ(got.size(), want.data.size());
        ASSERT_EQ(got.size(), cuda.size());
        // Each pass must agree within a 1e-4 relative error with both the CUDA pass on the host
        // backend and the double-precision reference.
        EXPECT_LT(RelativeError(got, cuda), 1e-4);
        EXPECT_LT(RelativeError(got, want.data), 1e-4);
      });
  EXPECT_EQ(checked, 8);  // minimum, product-export and two non-square sizes
}

TEST(OpenClFalderaNetworks, BayerMatchesTheCudaPassAndTheReference) {
  ExpectMatchesCudaAndReference<opencl::BayerFaldera, BayerFaldera>("bayer");
}

TEST(OpenClFalderaNetworks, XTransMatchesTheCudaPassAndTheReference) {
  ExpectMatchesCudaAndReference<opencl::XTransFaldera, XTransFaldera>("xtrans");
}

// The shipped weights on a crop of a validation photograph: what the training framework computed
// (tests/faldera/data, training/write_engine_fixture.py), found through the model search as the CUDA
// cache finds them.
TEST(OpenClFalderaNetworks, ShippedWeightsComputeWhatTheTrainingFrameworkComputed) {
  // One cache and one set of slots serve both variants, so the X-Trans pass reuses slots that the
  // Bayer pass grew.
  opencl::FalderaModelCache cache;
  opencl::OpenClActivationSlots slots;
  for (const FalderaVariant variant : {FalderaVariant::Bayer, FalderaVariant::XTrans}) {
    const bool xtrans = variant == FalderaVariant::XTrans;
    SCOPED_TRACE(xtrans ? "xtrans" : "bayer");
    // With an empty model directory, the cache finds the shipped weights through its model search
    // rather than reading the random-weight fixtures.
    ASSERT_TRUE(cache.EnsureLoaded(variant, {})) << cache.LastError();
    const nn::SafetensorsTensorMap crop = ValidationCrop(xtrans ? "xtrans" : "bayer");
    const nn::SafetensorsTensor& input = crop.tensors.at("input");
    const std::vector<float> got =
        xtrans ? RunClPass(cache.XTrans(), input, false, slots) : RunClPass(cache.Bayer(), input, false, slots);
    ASSERT_EQ(got.size(), crop.tensors.at("rgb").data.size());
    EXPECT_LT(RelativeError(got, crop.tensors.at("rgb").data), 1e-4);
  }
}

TEST(OpenClFalderaNetworks, LoaderRefusesWhatTheCudaLoaderRefusesWithTheSameText) {
  // Each manifest entry names a fixture file, the variant whose loader reads it, and whether that
  // load is expected to succeed.
  std::ifstream manifest_file(FalderaFixtures::Directory() / "manifest.json");
  const nlohmann::json manifest = nlohmann::json::parse(manifest_file);
  ASSERT_GE(manifest.size(), 14u);
  for (const auto& entry : manifest) {
    const std::string file = entry["file"];
    SCOPED_TRACE(file);
    const bool as_bayer = entry["variant"] == "bayer";
    opencl::BayerFaldera cl_bayer;
    opencl::XTransFaldera cl_xtrans;
    const uint64_t live_before = opencl::LiveClDeviceBytes();
    // The file is parsed inside ErrorOf, so a file that fails to parse yields an error text on
    // both sides rather than aborting the test; ErrorOf gives "(no error)" when nothing throws.
    const std::string cl_error = ErrorOf([&] {
      const nn::SafetensorsTensorMap map = Fixture(file);
      as_bayer ? cl_bayer.LoadWeights(map) : cl_xtrans.LoadWeights(map);
    });
    const std::string cuda_error = ErrorOf([&] {
      const nn::SafetensorsTensorMap map = Fixture(file);
      // The CUDA networks are temporaries, because only their error text is compared.
      as_bayer ? BayerFaldera().LoadWeights(map, nullptr) : XTransFaldera().LoadWeights(map, nullptr);
    });
    // The texts must match character for character, including the prefix that names the loader.
    EXPECT_EQ(cl_error, cuda_error);
    if (entry["expected"] == "ok") {
      EXPECT_EQ(cl_error, "(no error)");
      EXPECT_TRUE(as_bayer ? cl_bayer.weights_loaded() : cl_xtrans.weights_loaded());
    } else {
      EXPECT_NE(cl_error, "(no error)");
      EXPECT_FALSE(as_bayer ? cl_bayer.weights_loaded() : cl_xtrans.weights_loaded());
      EXPECT_EQ(opencl::LiveClDeviceBytes(), live_before);  // nothing uploaded for a refused file
    }
  }
}

TEST(OpenClFalderaNetworks, ResidentWeightBytesMatchTheCudaNetworks) {
  opencl::BayerFaldera bayer;
  opencl::XTransFaldera xtrans;
  // Before any load, no weight bytes are counted.
  EXPECT_EQ(bayer.ResidentWeightBytes(), 0u);
  bayer.LoadWeights(Fixture("bayer.safetensors"));
  xtrans.LoadWeights(Fixture("xtrans.safetensors"));
  // The same tensors as the CUDA networks hold, re-laid but not padded.
  EXPECT_EQ(bayer.ResidentWeightBytes(), 4u * (48 + 888 + 7 * 5208 + 300 + 1320 + 75));
  // The expected totals are 4 x 39087 = 156348 bytes for Bayer and 4 x 33631 = 134524 bytes for
  // X-Trans.
  EXPECT_EQ(xtrans.ResidentWeightBytes(), 4u * (144 + 3488 + 3 * 9248 + 396 + 1760 + 99));
}

TEST(OpenClFalderaNetworks, ForwardChecksItsArgumentsBeforeQueueingAnything) {
  // Counting is on for this scope, so the snapshots below see every OpenCL call that a pass makes.
  OpenClApiCounterScope counting(true);
  opencl::BayerFaldera bayer;
  opencl::OpenClActivationSlots slots;
  // This holds 3 planes of 36 x 38 floats, which is 16416 bytes; a 36 x 40 input needs 17280 bytes
  // and is refused as too small.
  const opencl::ClDeviceBuffer input(3 * 4 * 36 * 38, "test input");
  const opencl::ClDeviceBuffer rgb(64 + 24, "test rgb");  // two rows of 2 pixels at a 64-byte pitch, the last unpadded
  const std::string prefix = "OpenCL BayerFaldera::ForwardHwcChannelsLast";
  const auto error = [&](opencl::OpenClNetworkInput in, cl_mem out, uint64_t pitch) {
    return ErrorOf([&] { bayer.ForwardHwcChannelsLast(in, out, pitch, slots, false); });
  };
  // The weight check fires first, even though every other argument here is valid.
  EXPECT_EQ(error({input.get(), 36, 36}, rgb.get(), 64), prefix + ": weights not loaded");
  bayer.LoadWeights(Fixture("bayer.safetensors"));
  // Each row breaks one argument and leaves the rest as in the first, valid row, so every error
  // text is tied to a single cause.
  const struct {
    opencl::OpenClNetworkInput input;
    cl_mem rgb;
    uint64_t pitch;
    std::string expected;
  } cases[] = {
      {{input.get(), 36, 36}, rgb.get(), 64, "(no error)"},
      {{input.get(), 36, 36}, nullptr, 64, prefix + ": null rgb buffer"},
      {{nullptr, 36, 36}, rgb.get(), 64, prefix + ": null input buffer"},
      {{input.get(), 34, 36}, rgb.get(), 64, prefix + ": invalid input geometry"},
      {{input.get(), 37, 36}, rgb.get(), 64, prefix + ": invalid input geometry"},
      {{input.get(), 36, -36}, rgb.get(), 64, prefix + ": invalid input geometry"},
      {{input.get(), 36, 40}, rgb.get(), 64, prefix + ": input buffer smaller than 1 x 3 x H x W floats"},
      {{input.get(), 36, 36}, rgb.get(), 22, prefix + ": invalid row pitch"},  // not a multiple of 4
      {{input.get(), 36, 36}, rgb.get(), 20, prefix + ": invalid row pitch"},  // shorter than 2 pixels
      {{input.get(), 36, 36}, rgb.get(), 256, prefix + ": rgb buffer smaller than the output"},
      {{input.get(), 36, 38}, rgb.get(), 64, prefix + ": rgb buffer smaller than the output"},  // 4 columns
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const OpenClApiCounters before = SnapshotOpenClApiCounters();
    EXPECT_EQ(error(c.input, c.rgb, c.pitch), c.expected);
    // Only kernel launches are counted, so the check is that nothing reaches the queue; buffer
    // creation is covered by the slot test.
    const uint64_t queued = DeltaOpenClApiCounters(before, SnapshotOpenClApiCounters()).enqueue_ndrange;
    // Success must launch at least one kernel, and every refusal must launch none.
    EXPECT_EQ(queued > 0, c.expected == "(no error)") << queued;
  }
}

TEST(OpenClFalderaNetworks, PassesUseTwoSlotsThatOnlyGrow) {
  OpenClApiCounterScope counting(true);
  opencl::XTransFaldera xtrans;
  xtrans.LoadWeights(Fixture("xtrans.safetensors"));
  const opencl::ClDeviceBuffer input(3 * 4 * 40 * 40, "test input");
  const opencl::ClDeviceBuffer rgb(12 * 22 * 22, "test rgb");
  opencl::OpenClActivationSlots slots;
  // A 40 x 40 input needs more slot memory than a 20 x 20 one, which the ASSERT on the next line
  // guarantees before the growth checks rely on it.
  const uint64_t small = opencl::XTransFaldera::EstimateWorkspaceBytes(20, 20);
  const uint64_t large = opencl::XTransFaldera::EstimateWorkspaceBytes(40, 40);
  ASSERT_GT(large, small);
  // The lambda returns only the counter change caused by the one pass.
  const auto pass = [&](int extent) {
    const OpenClApiCounters before = SnapshotOpenClApiCounters();
    xtrans.ForwardHwcChannelsLast({input.get(), extent, extent}, rgb.get(), 12 * 22, slots, false);
    return DeltaOpenClApiCounters(before, SnapshotOpenClApiCounters());
  };
  // The first pass creates exactly two buffers, the two slots, and together they come to the whole
  // 40 x 40 estimate.
  EXPECT_EQ(pass(40).create_buffer, 2u);
  EXPECT_EQ(slots.device_bytes(), large);
  const OpenClApiCounters again = pass(20);  // a smaller pass reuses the slots
  EXPECT_EQ(again.create_buffer, 0u);
  EXPECT_EQ(again.enqueue_ndrange, 8u);  // pack, 4 trunk layers, residual, unpack-crop-concat, post
  EXPECT_EQ(slots.device_bytes(), large);
  EXPECT_EQ(opencl::BayerFaldera::EstimateWorkspaceBytes(36, 36), 2u * 24576u);  // trunk layer 0: 16 x 16 x 24
  // Geometries that the pass refuses (a height of 34 for Bayer, a 20 x 21 X-Trans input) estimate
  // to zero bytes.
  EXPECT_EQ(opencl::BayerFaldera::EstimateWorkspaceBytes(34, 36), 0u);
  EXPECT_EQ(opencl::XTransFaldera::EstimateWorkspaceBytes(20, 21), 0u);
}

}  // namespace
}  // namespace varnix::test
