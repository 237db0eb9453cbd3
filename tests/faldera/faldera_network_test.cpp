// Both networks against the independent double-precision reference (faldera_reference.py), the
// loader's refusals, the forward pass's argument checks and its activation plan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "common/deferred_streams.h"
#include "common/error_of.h"
#include "faldera/faldera_network.h"
#include "faldera/faldera_profiler.h"
#include "faldera/faldera_slots.h"
#include "faldera_fixtures.h"
#include "gpu_host/host_control.h"
#include "network_pass.h"

namespace varnix::test {
namespace {

using cuda::nn::DeviceBuffer;
using cuda::nn::DeviceTensor;
using cuda::nn::WorkspacePool;

// Every network test reads its weights and cases by bare file name from the one fixture directory,
// so a renamed fixture fails here, inside whichever test asked for it.
nn::SafetensorsTensorMap Fixture(const std::string& file) {
  return nn::LoadSafetensors(FalderaFixtures::Directory() / file);
}

// Loads `<variant>.safetensors` into a fresh network and compares it with
// `cases_<variant>.safetensors`. Each output is measured by RelativeError against the
// double-precision reference and must stay below 1e-4 of the reference's largest magnitude.
template <typename Net>
void ExpectMatchesReference(const char* variant) {
  Net net;
  net.LoadWeights(Fixture(std::string(variant) + ".safetensors"), nullptr);
  const nn::SafetensorsTensorMap cases = Fixture(std::string("cases_") + variant + ".safetensors");
  const int checked = ForEachReferenceCase(
      variant, cases, [&](const nn::SafetensorsTensor& input, bool gamma, const nn::SafetensorsTensor& want) {
        const std::vector<float> got = RunPass(net, input, gamma);
        // ASSERT inside the lambda returns from the lambda only. A size mismatch therefore skips
        // that case's error measure while the remaining cases still run.
        ASSERT_EQ(got.size(), want.data.size());
        EXPECT_LT(RelativeError(got, want.data), 1e-4);
      });
  // ForEachReferenceCase calls the check twice per `input_` tensor, without and with gamma, so 8
  // means the cases file holds exactly four inputs.
  EXPECT_EQ(checked, 8);
}

TEST(FalderaNetworks, BayerMatchesTheDoublePrecisionReference) { ExpectMatchesReference<BayerFaldera>("bayer"); }

TEST(FalderaNetworks, XTransMatchesTheDoublePrecisionReference) { ExpectMatchesReference<XTransFaldera>("xtrans"); }

// Each manifest entry names a file, the variant to load it as and the exact error text, a message
// prefix ending in ':', or "ok". Fresh networks per entry keep one refusal from affecting the
// next.
TEST(FalderaNetworks, LoaderRefusesEveryMismatchAndStaysUnloaded) {
  std::ifstream manifest_file(FalderaFixtures::Directory() / "manifest.json");
  const nlohmann::json manifest = nlohmann::json::parse(manifest_file);
  // A floor on the entry count, so an empty or truncated manifest cannot pass by running the loop
  // zero times.
  ASSERT_GE(manifest.size(), 14u);
  for (const auto& entry : manifest) {
    const std::string file = entry["file"];
    const std::string expected = entry["expected"];
    SCOPED_TRACE(file);
    BayerFaldera bayer;
    XTransFaldera xtrans;
    // Any variant string other than "bayer" is loaded as X-Trans.
    const bool as_bayer = entry["variant"] == "bayer";
    // The fixture is read inside ErrorOf, so the reader's own failures on damaged files are
    // captured as text alongside the loader's refusals.
    const std::string error = ErrorOf([&] {
      const nn::SafetensorsTensorMap map = Fixture(file);
      if (as_bayer) {
        bayer.LoadWeights(map, nullptr);
      } else {
        xtrans.LoadWeights(map, nullptr);
      }
    });
    if (expected == "ok") {
      EXPECT_EQ(error, "(no error)");
      EXPECT_TRUE(bayer.weights_loaded());
    } else if (expected.back() == ':') {  // the reader's own message for a cut-off file
      // rfind at position 0 is a prefix test: only the start of the reader's message is compared,
      // not what follows the colon.
      EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
    } else {
      EXPECT_EQ(error, expected);
    }
    // A refused load must leave the network reporting no weights, whichever variant was tried.
    if (expected != "ok") {
      EXPECT_FALSE(as_bayer ? bayer.weights_loaded() : xtrans.weights_loaded());
    }
  }
}

// ResidentWeightBytes is zero before loading and afterwards counts four bytes per float in every
// buffer. That is 39087 floats (156348 bytes) for Bayer and 33631 floats (134524 bytes) for
// X-Trans.
TEST(FalderaNetworks, ResidentWeightBytesCountEveryBuffer) {
  BayerFaldera bayer;
  XTransFaldera xtrans;
  EXPECT_EQ(bayer.ResidentWeightBytes(), 0u);
  bayer.LoadWeights(Fixture("bayer.safetensors"), nullptr);
  xtrans.LoadWeights(Fixture("xtrans.safetensors"), nullptr);
  // pack 48 + trunk 0 (864 + 24) + 7 x (5184 + 24) + residual 288 + 12 + post 1296 + 24 + output 72 + 3
  EXPECT_EQ(bayer.ResidentWeightBytes(), 4u * (48 + 888 + 7 * 5208 + 300 + 1320 + 75));
  // pack 144 + trunk 0 (3456 + 32) + 3 x (9216 + 32) + residual 384 + 12 + post 1728 + 32 + output 96 + 3
  EXPECT_EQ(xtrans.ResidentWeightBytes(), 4u * (144 + 3488 + 3 * 9248 + 396 + 1760 + 99));
}

// The first call, on a well-formed 1x3x36x36 tensor, still fails with "weights not loaded", so
// that check runs before any check of the input.
TEST(FalderaNetworks, ForwardChecksItsArgumentsInOrder) {
  BayerFaldera bayer;
  XTransFaldera xtrans;
  DeviceBuffer<float> input(4 * 38 * 38);
  DeviceBuffer<float> rgb(3 * 38 * 38);
  WorkspacePool pool;
  // A null `out` falls back to the valid rgb buffer, so the null-pointer refusal cannot go through
  // this helper and is tested with a direct call below.
  const auto bayer_error = [&](DeviceTensor tensor, float* out = nullptr) {
    return ErrorOf([&] { bayer.ForwardHwcChannelsLast(tensor, out ? out : rgb.data(), 64, pool, nullptr, false); });
  };
  const std::string prefix = "BayerFaldera::ForwardHwcChannelsLast";
  EXPECT_EQ(bayer_error(DeviceTensor::Contiguous(input.data(), {1, 3, 36, 36})), prefix + ": weights not loaded");
  bayer.LoadWeights(Fixture("bayer.safetensors"), nullptr);
  xtrans.LoadWeights(Fixture("xtrans.safetensors"), nullptr);
  // Shape and data stay valid, but a row stride of 37 against a width of 36 makes the tensor
  // non-contiguous, isolating the contiguity check.
  DeviceTensor strided = DeviceTensor::Contiguous(input.data(), {1, 3, 36, 36});
  strided.strides[2] = 37;
  const struct {
    DeviceTensor tensor;
    std::string expected;
  } cases[] = {
      {DeviceTensor::Contiguous(input.data(), {1, 3, 36, 36}), "(no error)"},
      {DeviceTensor::Contiguous(input.data(), {1, 3, 34, 36}), prefix + ": invalid input geometry"},
      {DeviceTensor::Contiguous(input.data(), {1, 3, 37, 36}), prefix + ": invalid input geometry"},
      {DeviceTensor::Contiguous(input.data(), {2, 3, 36, 36}), prefix + ": invalid input geometry"},
      {DeviceTensor::Contiguous(input.data(), {1, 4, 36, 36}), prefix + " input: expected 3 channels"},
      {DeviceTensor::Contiguous(input.data(), {3, 36, 36}), prefix + " input: expected rank-4 NCHW tensor"},
      {DeviceTensor::Contiguous(nullptr, {1, 3, 36, 36}), prefix + " input: expected rank-4 NCHW tensor"},
      {strided, prefix + " input: expected contiguous NCHW"},
  };
  // Heights of 34 and 37 and a batch of 2 are refused as geometry, a fourth channel as a channel
  // count, and a rank-3 tensor and a null data pointer both as not rank-4 NCHW.
  for (const auto& c : cases) EXPECT_EQ(bayer_error(c.tensor), c.expected);
  // Passed directly because bayer_error would replace nullptr with the rgb buffer.
  EXPECT_EQ(ErrorOf([&] {
              bayer.ForwardHwcChannelsLast(DeviceTensor::Contiguous(input.data(), {1, 3, 36, 36}), nullptr, 64, pool,
                                           nullptr, false);
            }),
            prefix + ": null rgb pointer");
  // X-Trans accepts 20x20 but refuses 18x20; EstimateWorkspaceBytes also returns 0 for 18x20.
  const auto xtrans_error = [&](int h, int w) {
    return ErrorOf([&] {
      xtrans.ForwardHwcChannelsLast(DeviceTensor::Contiguous(input.data(), {1, 3, h, w}), rgb.data(), 64, pool, nullptr,
                                    false);
    });
  };
  EXPECT_EQ(xtrans_error(20, 20), "(no error)");
  EXPECT_EQ(xtrans_error(18, 20), "XTransFaldera::ForwardHwcChannelsLast: invalid input geometry");
}

// Reserves the arena to the estimate for a 48x82 input, then runs two passes, without and with
// gamma. Neither may add to the host's allocation count.
TEST(FalderaNetworks, PassAllocatesNothingOnceTheArenaIsReserved) {
  BayerFaldera bayer;
  bayer.LoadWeights(Fixture("bayer.safetensors"), nullptr);
  const nn::SafetensorsTensorMap cases = Fixture("cases_bayer.safetensors");
  const nn::SafetensorsTensor& input = cases.tensors.at("input_48x82");
  DeviceBuffer<float> device_input = Upload(input.data);
  // 14 rows with a pitch of 48*12 bytes, which is 48 RGB float pixels per row.
  DeviceBuffer<float> rgb(14 * 48 * 3);
  const DeviceTensor tensor = DeviceTensor::Contiguous(device_input.data(), {1, 3, 48, 82});
  WorkspacePool pool;
  pool.arena.Reserve(BayerFaldera::EstimateWorkspaceBytes(48, 82, 1));
  // Read after every buffer and the reservation exist, so only allocations made by the two passes
  // can change the count.
  const size_t before = gpu_host::TotalAllocationCount();
  bayer.ForwardHwcChannelsLast(tensor, rgb.data(), 48 * 12, pool, nullptr, false);
  bayer.ForwardHwcChannelsLast(tensor, rgb.data(), 48 * 12, pool, nullptr, true);
  EXPECT_EQ(gpu_host::TotalAllocationCount(), before);
}

// Zeroed input gives the pass defined data. The scope makes the profiler active only around the
// pass and closes before Finalize, which refuses open items.
TEST(FalderaNetworks, PassReportsItsStagesToTheActiveProfiler) {
  XTransFaldera xtrans;
  xtrans.LoadWeights(Fixture("xtrans.safetensors"), nullptr);
  DeviceBuffer<float> input(3 * 20 * 20);
  ASSERT_EQ(cudaMemset(input.data(), 0, input.bytes()), cudaSuccess);
  DeviceBuffer<float> rgb(2 * 2 * 3);
  WorkspacePool pool;
  FalderaProfiler profiler;
  {
    FalderaProfilerScope scope(&profiler);
    xtrans.ForwardHwcChannelsLast(DeviceTensor::Contiguous(input.data(), {1, 3, 20, 20}), rgb.data(), 24, pool, nullptr,
                                  false);
  }
  profiler.Finalize();
  // Appended rather than "{" + body: GCC 12 at -O3 warns falsely (-Wrestrict) about the insert.
  const auto body = nlohmann::json::parse(std::string("{").append(profiler.ToJsonObjectBody()).append("}"));
  // Four layers, matching the trunk 0 plus 3 layer weights counted for X-Trans in
  // ResidentWeightBytesCountEveryBuffer.
  EXPECT_EQ(body["trunk_layers_ms"].size(), 4u);
  for (const char* range : {"pack_conv", "trunk", "residual_unpack_crop_concat", "post_output"}) {
    EXPECT_GT(body["ranges_ms"][range].get<double>(), 0.0) << range;
  }
  // This pass never opens reflect_pad_pack, so that range stays at exactly zero while the four
  // above must have measured time.
  EXPECT_EQ(body["ranges_ms"]["reflect_pad_pack"].get<double>(), 0.0);
}

TEST(FalderaSlots, PlansMatchTheWorkedFigures) {
  // Worked plan for a 1086x1086 fused tile. It is the same reserve figure that
  // BayerFaldera::EstimateWorkspaceBytes returns for that size.
  const faldera_slots::PeakLiveSlots tile = faldera_slots::ComputePeakLiveSlots(1086, 1086, 1, 4, 24, 12, 8, 2, true);
  EXPECT_EQ(tile.packed_height, 543);
  EXPECT_EQ(tile.trunk_width, 527);
  EXPECT_EQ(tile.concat_height, 1054);
  EXPECT_EQ(tile.output_width, 1052);
  EXPECT_EQ(tile.slot_bytes, 28097536u);
  EXPECT_EQ(tile.rgb_bytes, 13331200u);
  EXPECT_EQ(tile.post_conv_bytes, 0u);
  EXPECT_EQ(tile.reserve_bytes, 69788416u);
  // Without fusion the post-conv tensor (1x24x66x66 at 100x100) stays live, and the total becomes
  // rgb plus post conv plus two slots.
  const faldera_slots::PeakLiveSlots unfused = faldera_slots::ComputePeakLiveSlots(100, 100, 1, 4, 24, 12, 8, 2, false);
  EXPECT_EQ(unfused.post_conv_bytes, faldera_slots::TensorBytes(1, 24, 66, 66));
  EXPECT_EQ(unfused.total_bytes, unfused.rgb_bytes + unfused.post_conv_bytes + 2 * unfused.slot_bytes);
  // Changing the height by one, to 1085, gives no reserve at all.
  EXPECT_EQ(faldera_slots::ComputePeakLiveSlots(1085, 1086, 1, 4, 24, 12, 8, 2, true).reserve_bytes, 0u);
  // A 32x36 input gets no slot bytes.
  EXPECT_EQ(faldera_slots::ComputePeakLiveSlots(32, 36, 1, 4, 24, 12, 8, 2, true).slot_bytes, 0u);
  // A single float is rounded up to 256 bytes, while a tensor with zero channels takes 0 bytes and
  // is not rounded up.
  EXPECT_EQ(faldera_slots::TensorBytes(1, 1, 1, 1), 256u);
  EXPECT_EQ(faldera_slots::TensorBytes(1, 0, 4, 4), 0u);
  EXPECT_EQ(faldera_slots::detail::AlignUp(257, 256), 512u);

  EXPECT_EQ(BayerFaldera::EstimateWorkspaceBytes(1086, 1086, 1), 69788416u);
  EXPECT_EQ(BayerFaldera::EstimateWorkspaceBytes(36, 36, 1), 311552u);
  EXPECT_EQ(XTransFaldera::EstimateWorkspaceBytes(1048, 1048, 1), 82798336u);
  EXPECT_EQ(faldera_slots::ComputePeakLiveSlots(1048, 1048, 1, 12, 32, 12, 4, 2, true).slot_bytes, 34877952u);
  EXPECT_EQ(XTransFaldera::EstimateWorkspaceBytes(20, 20, 1), 278784u);
  // Zero batch, a refused height or width, and a negative height all give 0 rather than throwing.
  for (const auto& [h, w, batch] : {std::tuple{36, 36, 0}, {34, 36, 1}, {36, 37, 1}, {-36, 36, 1}}) {
    EXPECT_EQ(BayerFaldera::EstimateWorkspaceBytes(h, w, batch), 0u) << h << "x" << w << " batch " << batch;
  }
  EXPECT_EQ(XTransFaldera::EstimateWorkspaceBytes(18, 20, 1), 0u);
}

}  // namespace
}  // namespace varnix::test
