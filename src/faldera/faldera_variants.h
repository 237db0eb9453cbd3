// What differs between the two networks beyond their sizes: the metadata a weight file must carry, the
// fixed pack weight, and the trunk's 3x3 operator with the weight layout it reads.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include "faldera/faldera_network.h"
#include "tensorel/conv2d.h"

namespace varnix::faldera_detail {

using MetadataTable = std::array<std::pair<const char*, const char*>, 12>;

// Ones at the flat [out][in][ky][kx] indices where `one` holds.
template <typename Predicate>
std::vector<float> OneHotWeight(int outputs, int inputs, Predicate one) {
  std::vector<float> values(static_cast<size_t>(outputs) * inputs * 4, 0.0f);
  for (int o = 0; o < outputs; ++o) {
    for (int c = 0; c < inputs; ++c) {
      for (int cell = 0; cell < 4; ++cell) {
        if (one(o, c, cell)) values[(static_cast<size_t>(o) * inputs + c) * 4 + cell] = 1.0f;
      }
    }
  }
  return values;
}

// Output channel k = 2 ky + kx sums the three input planes at that position of the 2x2 cell.
inline std::vector<float> ExpectedBayerPackWeight() {
  return OneHotWeight(4, 3, [](int o, int, int cell) { return cell == o; });
}
// Output channel 4 c + 2 ky + kx copies plane c at that position.
inline std::vector<float> ExpectedXTransPackWeight() {
  return OneHotWeight(12, 3, [](int o, int c, int cell) { return o == 4 * c + cell; });
}
// Channel j goes to plane j / 4 at the cell position 2 ky + kx = j mod 4.
inline std::vector<float> ExpectedUnpackWeight() {
  return OneHotWeight(12, 1, [](int o, int, int cell) { return cell == o % 4; });
}

template <typename Arch>
struct Variant;

template <>
struct Variant<BayerArchitecture> {
  static constexpr MetadataTable kMetadata = {{
      {"format", "faldera-pytorch-state_dict"},
      {"architecture", "bayer_s24_d8"},
      {"architecture_version", "1"},
      {"variant", "bayer"},
      {"cfa_period", "2"},
      {"pack_factor", "2"},
      {"tile_input", "1086"},
      {"tile_output", "1024"},
      {"tile_border", "31"},
      {"tile_pad", "32"},
      {"tile_step", "1024"},
      {"checkpoint_sha256", "f00fb0e4f4a49e32344ffb0add583bee98c7d5dbfda6c593b5b066d08f9de69f"},
  }};
  static std::vector<float> ExpectedPackWeight() { return ExpectedBayerPackWeight(); }
  static void TransformTrunkWeights(const float* source, float* destination) {
    cuda::nn::TransformConv2d3x3WeightsNhwc(source, 24, 24, destination);
  }
  static void TrunkLayer(const float* input, float* output, const float* weight, const float* bias, int h, int w,
                         CUstream_st* stream) {
    cuda::nn::Conv2d3x3NhwcBiasRelu(input, output, weight, bias, 1, h, w, 24, stream);
  }
};

template <>
struct Variant<XTransArchitecture> {
  static constexpr MetadataTable kMetadata = {{
      {"format", "faldera-pytorch-state_dict"},
      {"architecture", "xtrans_p2_s32_d4"},
      {"architecture_version", "1"},
      {"variant", "xtrans"},
      {"cfa_period", "6"},
      {"pack_factor", "2"},
      {"tile_input", "1048"},
      {"tile_output", "1024"},
      {"tile_border", "12"},
      {"tile_pad", "12"},
      {"tile_step", "1020"},
      {"checkpoint_sha256", "f985ba64404a4ef9e4662d4f556d184de1e47127ab046f7140fa4b614f4c7546"},
  }};
  static std::vector<float> ExpectedPackWeight() { return ExpectedXTransPackWeight(); }
  static void TransformTrunkWeights(const float* source, float* destination) {
    cuda::nn::TransformConv2d3x3WeightsCutlassKrsc(source, 32, destination);
  }
  static void TrunkLayer(const float* input, float* output, const float* weight, const float* bias, int h, int w,
                         CUstream_st* stream) {
    cuda::nn::Conv2d3x3NhwcCutlassBiasRelu(input, output, weight, bias, 1, h, w, 32, stream);
  }
};

}  // namespace varnix::faldera_detail
