// The two neural demosaic networks. Their topology is compiled in; a weight file only supplies the
// numbers and is refused unless its metadata, tensor names, shapes and fixed (non-learned) weights match
// the topology exactly.
//
//   input (1 x 3 x H x W, one plane per colour) -> pack 2x2/2 -> trunk of D unpadded 3x3 + ReLU layers
//   -> 1x1 residual head (12 values per packed pixel) -> unpack to full resolution, concat with the
//   centre-cropped input (6 channels) -> 3x3 post conv + ReLU -> 1x1 output conv to RGB
//
// Bayer ("bayer_s24_d8"): pack 3 -> 4 channels, 24 trunk channels, depth 8; X-Trans ("xtrans_p2_s32_d4"):
// pack 3 -> 12, 32 channels, depth 4. One implementation serves both through the architecture traits.
#pragma once

#include <array>
#include <cstdint>

#include "faldera/faldera_spec.h"
#include "faldera/nn_weight_module.h"
#include "faldera_export.h"
#include "include/gpu/device_tensor.h"

namespace varnix {

struct FALDERA_EXPORT BayerArchitecture {
  using Spec = FalderaBayerSpec;
  static constexpr const char* kName = "BayerFaldera";
  static constexpr int kPackChannels = 4;
  static constexpr int kTrunkChannels = 24;
  static constexpr int kTrunkDepth = 8;
  static constexpr int kMinExtent = 36;
};

struct FALDERA_EXPORT XTransArchitecture {
  using Spec = FalderaXTransSpec;
  static constexpr const char* kName = "XTransFaldera";
  static constexpr int kPackChannels = 12;
  static constexpr int kTrunkChannels = 32;
  static constexpr int kTrunkDepth = 4;
  static constexpr int kMinExtent = 20;
};

template <typename Arch>
class FALDERA_EXPORT FalderaNetwork : public NnWeightModule<FalderaNetwork<Arch>> {
 public:
  FalderaNetwork() = default;
  FalderaNetwork(const FalderaNetwork&) = delete;
  FalderaNetwork& operator=(const FalderaNetwork&) = delete;

  static int32_t OutputWidth(int32_t n, int32_t other) { return Arch::Spec::OutputWidth(n, other); }
  static int32_t OutputHeight(int32_t n, int32_t other) { return Arch::Spec::OutputHeight(n, other); }

  // Arena bytes one pass over an H x W input needs; 0 for a geometry the network cannot run.
  static uint64_t EstimateWorkspaceBytes(int32_t height, int32_t width, int32_t batch);

  // Checks every metadata value, tensor and fixed weight of `map` and uploads the learned weights in the
  // layouts of the pass's kernels; throws at the first mismatch (buffers already filled stay filled).
  void LoadWeightsImpl(const nn::SafetensorsTensorMap& map, CUstream_st* stream);

  // Queues one pass over `input` (contiguous 1 x 3 x H x W) on `stream`, writing OutputHeight x OutputWidth
  // interleaved RGB pixels to `rgb` (rows `rgb_pitch_bytes` apart); with `decode_output_gamma` every value
  // v is written as sign(v) |v|^2.2. The activations live in two slots of the pool's arena, which is
  // reset and reserved first; input, rgb and the arena must outlive the queued work.
  void ForwardHwcChannelsLast(const cuda::nn::DeviceTensor& input, float* rgb, uint64_t rgb_pitch_bytes,
                              cuda::nn::WorkspacePool& pool, CUstream_st* stream, bool decode_output_gamma) const;

  // 4 x the element count of every buffer.
  uint64_t ResidentWeightBytes() const;

 private:
  static constexpr int kDepth = Arch::kTrunkDepth;

  cuda::nn::DeviceBuffer<float> pack_weight_;
  cuda::nn::DeviceBuffer<float> trunk0_weight_;
  std::array<cuda::nn::DeviceBuffer<float>, kDepth> trunk_weights_;  // entry 0 stays empty
  std::array<cuda::nn::DeviceBuffer<float>, kDepth> trunk_biases_;
  cuda::nn::DeviceBuffer<float> residual_weight_;
  cuda::nn::DeviceBuffer<float> residual_bias_;
  cuda::nn::DeviceBuffer<float> post_conv_weight_;
  cuda::nn::DeviceBuffer<float> post_conv_bias_;
  cuda::nn::DeviceBuffer<float> output_weight_;
  cuda::nn::DeviceBuffer<float> output_bias_;
};

using BayerFaldera = FalderaNetwork<BayerArchitecture>;
using XTransFaldera = FalderaNetwork<XTransArchitecture>;

extern template class FalderaNetwork<BayerArchitecture>;
extern template class FalderaNetwork<XTransArchitecture>;

}  // namespace varnix
