// Loading a network: every check in file order, the learned weights re-laid once on the host for the
// pass's kernels, uploads queued on the caller's stream and waited for at the end.
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "faldera/faldera_network.h"
#include "faldera/faldera_variants.h"
#include "tensorel/fused_ops.h"

namespace varnix {
namespace {

using cuda::nn::DeviceBuffer;

void RequireMetadata(const nn::SafetensorsTensorMap& map, const char* network, const char* key,
                     const char* expected) {
  const std::string_view value = map.metadata(key);
  if (value == expected) return;
  throw std::runtime_error(std::string(network) + ": metadata '" + key + "' expected '" + expected + "', got '" +
                           std::string(value) + "'");
}

void RequireExactHostWeight(const nn::SafetensorsTensor& tensor, const std::vector<float>& expected,
                            const char* network, const char* name) {
  if (tensor.data.size() != expected.size()) {
    throw std::runtime_error(std::string(network) + ": fixed weight size mismatch for " + name);
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!(std::fabs(tensor.data[i] - expected[i]) <= 0.0f)) {
      throw std::runtime_error(std::string(network) + ": fixed one-hot mismatch for " + name + " at index " +
                               std::to_string(i));
    }
  }
}

// A host re-layout of `tensor` (same element count, or `count` values) uploaded into a new buffer.
template <typename Transform>
DeviceBuffer<float> UploadTransformed(const nn::SafetensorsTensor& tensor, size_t count, Transform transform,
                                      CUstream_st* stream) {
  std::vector<float> host(count);
  transform(tensor.data.data(), host.data());
  DeviceBuffer<float> buffer(count);
  buffer.Upload(host, stream);
  return buffer;
}

}  // namespace

template <typename Arch>
void FalderaNetwork<Arch>::LoadWeightsImpl(const nn::SafetensorsTensorMap& map, CUstream_st* stream) {
  using Details = faldera_detail::Variant<Arch>;
  constexpr int64_t P = Arch::kPackChannels;
  constexpr int64_t C = Arch::kTrunkChannels;
  const char* network = Arch::kName;
  for (const auto& [key, expected] : Details::kMetadata) RequireMetadata(map, network, key, expected);

  const nn::SafetensorsTensor& pack = nn::RequireF32Tensor(map, "pack.weight", {P, 3, 2, 2});
  RequireExactHostWeight(pack, Details::ExpectedPackWeight(), network, "pack.weight");
  pack_weight_ = cuda::nn::UploadToDevice(pack, stream);
  const nn::SafetensorsTensor& unpack = nn::RequireF32Tensor(map, "unpack.weight", {12, 1, 2, 2});
  RequireExactHostWeight(unpack, faldera_detail::ExpectedUnpackWeight(), network, "unpack.weight");

  this->RequireUpload(map, "trunk.0.weight", {C, P, 3, 3}, trunk0_weight_, stream);
  this->RequireUpload(map, "trunk.0.bias", {C}, trunk_biases_[0], stream);
  for (int i = 1; i < kDepth; ++i) {
    const std::string prefix = "trunk." + std::to_string(i);
    const nn::SafetensorsTensor& weight = nn::RequireF32Tensor(map, prefix + ".weight", {C, C, 3, 3});
    trunk_weights_[i] = UploadTransformed(weight, weight.data.size(), Details::TransformTrunkWeights, stream);
    this->RequireUpload(map, prefix + ".bias", {C}, trunk_biases_[i], stream);
  }

  const nn::SafetensorsTensor& residual = nn::RequireF32Tensor(map, "residual.weight", {12, C, 1, 1});
  residual_weight_ = UploadTransformed(
      residual, residual.data.size(),
      [](const float* source, float* destination) {
        cuda::nn::TransformFalderaResidualWeightsNhwc(source, static_cast<int>(C), destination);
      },
      stream);
  this->RequireUpload(map, "residual.bias", {12}, residual_bias_, stream);
  this->RequireUpload(map, "post_conv.weight", {C, 6, 3, 3}, post_conv_weight_, stream);
  this->RequireUpload(map, "post_conv.bias", {C}, post_conv_bias_, stream);
  this->RequireUpload(map, "output.bias", {3}, output_bias_, stream);
  const nn::SafetensorsTensor& output = nn::RequireF32Tensor(map, "output.weight", {3, C, 1, 1});
  output_weight_ = UploadTransformed(
      output, 3 * C,
      [](const float* source, float* destination) {
        cuda::nn::PrepackOutputWeightsCio(source, static_cast<int>(C), destination);
      },
      stream);

  if (stream != nullptr) {
    cuda::CheckCuda(cudaStreamSynchronize(stream), (std::string(network) + "::LoadWeightsImpl sync").c_str());
  }
}

template <typename Arch>
uint64_t FalderaNetwork<Arch>::ResidentWeightBytes() const {
  uint64_t count = pack_weight_.size() + trunk0_weight_.size() + residual_weight_.size() + residual_bias_.size() +
                   post_conv_weight_.size() + post_conv_bias_.size() + output_weight_.size() + output_bias_.size();
  for (int i = 0; i < kDepth; ++i) count += trunk_weights_[i].size() + trunk_biases_[i].size();
  return 4 * count;
}

template void FalderaNetwork<BayerArchitecture>::LoadWeightsImpl(const nn::SafetensorsTensorMap&, CUstream_st*);
template void FalderaNetwork<XTransArchitecture>::LoadWeightsImpl(const nn::SafetensorsTensorMap&, CUstream_st*);
template uint64_t FalderaNetwork<BayerArchitecture>::ResidentWeightBytes() const;
template uint64_t FalderaNetwork<XTransArchitecture>::ResidentWeightBytes() const;

}  // namespace varnix
