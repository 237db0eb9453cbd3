// The checks a weight file must pass before any of its numbers is used, shared by every backend that
// runs the networks: the metadata of the variant, every tensor's name, type and shape, the fixed
// (non-learned) pack and unpack weights, and that every learned value is finite. What passes is handed
// out in the file's own layouts; each backend re-lays it for its kernels.
#pragma once

#include <array>

#include "faldera/faldera_network.h"
#include "faldera/safetensors.h"
#include "faldera_export.h"

namespace varnix::faldera_detail {

// Views into the map the tensors came from: valid while it lives.
template <typename Arch>
struct CheckedFalderaWeights {
  const nn::SafetensorsTensor* pack = nullptr;                                  // [P, 3, 2, 2], fixed
  std::array<const nn::SafetensorsTensor*, Arch::kTrunkDepth> trunk_weights{};  // [C, P, 3, 3] then [C, C, 3, 3]
  std::array<const nn::SafetensorsTensor*, Arch::kTrunkDepth> trunk_biases{};   // [C]
  const nn::SafetensorsTensor* residual_weight = nullptr;                       // [12, C, 1, 1]
  const nn::SafetensorsTensor* residual_bias = nullptr;                         // [12]
  const nn::SafetensorsTensor* post_conv_weight = nullptr;                      // [C, 6, 3, 3]
  const nn::SafetensorsTensor* post_conv_bias = nullptr;                        // [C]
  const nn::SafetensorsTensor* output_weight = nullptr;                         // [3, C, 1, 1]
  const nn::SafetensorsTensor* output_bias = nullptr;                           // [3]
};

// Every check in the file's order, throwing std::runtime_error at the first mismatch with the message
// that names the network ("BayerFaldera: ..." or "XTransFaldera: ...") or the reader's own message.
template <typename Arch>
FALDERA_EXPORT CheckedFalderaWeights<Arch> CheckFalderaWeights(const nn::SafetensorsTensorMap& map);

extern template FALDERA_EXPORT CheckedFalderaWeights<BayerArchitecture> CheckFalderaWeights(
    const nn::SafetensorsTensorMap&);
extern template FALDERA_EXPORT CheckedFalderaWeights<XTransArchitecture> CheckFalderaWeights(
    const nn::SafetensorsTensorMap&);

}  // namespace varnix::faldera_detail
