// Every check of a weight file, in file order: metadata, the fixed weights, then each learned tensor
// (shape, then every value finite).
#include "faldera/faldera_weight_checks.h"

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "faldera/faldera_variants.h"

namespace varnix::faldera_detail {
namespace {

// The comparison is an exact string match, and the message quotes the value found so a wrong file
// can be told apart from a missing key.
void RequireMetadata(const nn::SafetensorsTensorMap& map, const char* network, const char* key, const char* expected) {
  const std::string_view value = map.metadata(key);
  if (value == expected) return;
  throw std::runtime_error(std::string(network) + ": metadata '" + key + "' expected '" + expected + "', got '" +
                           std::string(value) + "'");
}

void RequireExactHostWeight(const nn::SafetensorsTensor& tensor, const std::vector<float>& expected,
                            const char* network, const char* name) {
  // Checking the size first keeps the indexing below within tensor.data.
  if (tensor.data.size() != expected.size()) {
    throw std::runtime_error(std::string(network) + ": fixed weight size mismatch for " + name);
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    // Written as a negated comparison so that any nonzero difference and also a NaN, for which
    // every comparison is false, both fail.
    if (!(std::fabs(tensor.data[i] - expected[i]) <= 0.0f)) {
      throw std::runtime_error(std::string(network) + ": fixed one-hot mismatch for " + name + " at index " +
                               std::to_string(i));
    }
  }
}

// A learned tensor of the given shape whose values are all finite: a NaN or infinity would spread
// through every output.
const nn::SafetensorsTensor& RequireLearnedTensor(const nn::SafetensorsTensorMap& map, const char* network,
                                                  const std::string& name, std::initializer_list<int64_t> shape) {
  // The name, type and shape are checked first, so the scan below reads only a tensor of the
  // requested shape.
  const nn::SafetensorsTensor& tensor = nn::RequireF32Tensor(map, name, shape);
  for (size_t i = 0; i < tensor.data.size(); ++i) {
    if (!std::isfinite(tensor.data[i])) {
      throw std::runtime_error(std::string(network) + ": non-finite value in " + name + " at index " +
                               std::to_string(i));
    }
  }
  return tensor;
}

}  // namespace

template <typename Arch>
CheckedFalderaWeights<Arch> CheckFalderaWeights(const nn::SafetensorsTensorMap& map) {
  using Details = Variant<Arch>;
  constexpr int64_t P = Arch::kPackChannels;
  constexpr int64_t C = Arch::kTrunkChannels;
  const char* network = Arch::kName;
  // The metadata is checked before any tensor is read, in the order of the variant's table, and
  // the first mismatching key throws.
  for (const auto& [key, expected] : Details::kMetadata) RequireMetadata(map, network, key, expected);

  CheckedFalderaWeights<Arch> weights;
  // The pack tensor is kept in the result, but unpack.weight is only checked, since the result has
  // no field for it.
  weights.pack = &nn::RequireF32Tensor(map, "pack.weight", {P, 3, 2, 2});
  RequireExactHostWeight(*weights.pack, Details::ExpectedPackWeight(), network, "pack.weight");
  const nn::SafetensorsTensor& unpack = nn::RequireF32Tensor(map, "unpack.weight", {12, 1, 2, 2});
  RequireExactHostWeight(unpack, ExpectedUnpackWeight(), network, "unpack.weight");

  // Returns a pointer into the map, so the result stays valid only as long as the map does.
  const auto learned = [&](const std::string& name, std::initializer_list<int64_t> shape) {
    return &RequireLearnedTensor(map, network, name, shape);
  };
  for (int i = 0; i < Arch::kTrunkDepth; ++i) {
    const std::string prefix = "trunk." + std::to_string(i);
    // Layer 0 reads the P pack channels and every later layer reads C; for Bayer, the pack check
    // forces P=4, so trunk.0.weight must be [C, 4, 3, 3].
    weights.trunk_weights[i] = learned(prefix + ".weight", {C, i == 0 ? P : C, 3, 3});
    weights.trunk_biases[i] = learned(prefix + ".bias", {C});
  }
  weights.residual_weight = learned("residual.weight", {12, C, 1, 1});
  weights.residual_bias = learned("residual.bias", {12});
  weights.post_conv_weight = learned("post_conv.weight", {C, 6, 3, 3});
  weights.post_conv_bias = learned("post_conv.bias", {C});
  // The bias comes before the weight, as the files have always been checked.
  weights.output_bias = learned("output.bias", {3});
  weights.output_weight = learned("output.weight", {3, C, 1, 1});
  return weights;
}

// The template body lives only here, and these explicit instantiations satisfy the header's extern
// declarations for both architectures.
template FALDERA_EXPORT CheckedFalderaWeights<BayerArchitecture> CheckFalderaWeights(const nn::SafetensorsTensorMap&);
template FALDERA_EXPORT CheckedFalderaWeights<XTransArchitecture> CheckFalderaWeights(const nn::SafetensorsTensorMap&);

}  // namespace varnix::faldera_detail
