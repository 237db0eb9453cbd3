// Loading a network: the shared checks first, then the learned weights re-laid once on the host for the
// pass's kernels, uploads queued on the caller's stream and waited for at the end.
#include <string>
#include <vector>

#include "faldera/faldera_network.h"
#include "faldera/faldera_variants.h"
#include "faldera/faldera_weight_checks.h"
#include "tensorel/fused_ops.h"

namespace varnix {
namespace {

using cuda::nn::DeviceBuffer;

// A host re-layout of `tensor` (same element count, or `count` values) uploaded into a new buffer.
template <typename Transform>
DeviceBuffer<float> UploadTransformed(const nn::SafetensorsTensor& tensor, size_t count, Transform transform,
                                      CUstream_st* stream) {
  // transform reads the tensor's data and writes into count host floats. Every one of those count
  // values is then uploaded, so count must equal what transform writes.
  std::vector<float> host(count);
  transform(tensor.data.data(), host.data());
  DeviceBuffer<float> buffer(count);
  buffer.Upload(host, stream);
  return buffer;
}

}  // namespace

template <typename Arch>
void FalderaNetwork<Arch>::LoadWeightsImpl(const nn::SafetensorsTensorMap& map, CUstream_st* stream) {
  constexpr int C = Arch::kTrunkChannels;
  // All checks run here, before the first upload, so a refused file leaves every buffer as it was.
  // A throw from a later upload can still leave some buffers filled.
  const faldera_detail::CheckedFalderaWeights<Arch> weights = faldera_detail::CheckFalderaWeights<Arch>(map);
  using cuda::nn::UploadToDevice;
  pack_weight_ = UploadToDevice(*weights.pack, stream);
  // Layer 0 keeps the file's layout because the pass runs it through the generic Conv2dBiasRelu;
  // trunk_weights_[0] stays empty. Layers 1 to D-1 are re-laid for the variant's trunk kernel.
  trunk0_weight_ = UploadToDevice(*weights.trunk_weights[0], stream);
  trunk_biases_[0] = UploadToDevice(*weights.trunk_biases[0], stream);
  for (int i = 1; i < kDepth; ++i) {
    const nn::SafetensorsTensor& weight = *weights.trunk_weights[i];
    trunk_weights_[i] =
        UploadTransformed(weight, weight.data.size(), faldera_detail::Variant<Arch>::TransformTrunkWeights, stream);
    trunk_biases_[i] = UploadToDevice(*weights.trunk_biases[i], stream);
  }
  // The residual weights keep their element count and are only re-laid for the NHWC 1x1 kernel,
  // given the C trunk channels.
  residual_weight_ = UploadTransformed(
      *weights.residual_weight, weights.residual_weight->data.size(),
      [](const float* source, float* destination) {
        cuda::nn::TransformFalderaResidualWeightsNhwc(source, C, destination);
      },
      stream);
  residual_bias_ = UploadToDevice(*weights.residual_bias, stream);
  post_conv_weight_ = UploadToDevice(*weights.post_conv_weight, stream);
  post_conv_bias_ = UploadToDevice(*weights.post_conv_bias, stream);
  output_bias_ = UploadToDevice(*weights.output_bias, stream);
  // Exactly 3 * C values are uploaded, one per RGB output and post channel, prepacked for the
  // fused post/output kernel.
  output_weight_ = UploadTransformed(
      *weights.output_weight, 3 * C,
      [](const float* source, float* destination) { cuda::nn::PrepackOutputWeightsCio(source, C, destination); },
      stream);

  // The wait covers every upload queued above, so the network is complete on return. A null stream
  // skips the wait.
  if (stream != nullptr) {
    cuda::CheckCuda(cudaStreamSynchronize(stream), (std::string(Arch::kName) + "::LoadWeightsImpl sync").c_str());
  }
}

template <typename Arch>
uint64_t FalderaNetwork<Arch>::ResidentWeightBytes() const {
  // The element counts of all buffers are summed, including the empty trunk_weights_[0], and then
  // multiplied by 4 bytes per float.
  uint64_t count = pack_weight_.size() + trunk0_weight_.size() + residual_weight_.size() + residual_bias_.size() +
                   post_conv_weight_.size() + post_conv_bias_.size() + output_weight_.size() + output_bias_.size();
  for (int i = 0; i < kDepth; ++i) count += trunk_weights_[i].size() + trunk_biases_[i].size();
  return 4 * count;
}

// These are explicit instantiations for both variants, since the definitions live only in this
// file.
template void FalderaNetwork<BayerArchitecture>::LoadWeightsImpl(const nn::SafetensorsTensorMap&, CUstream_st*);
template void FalderaNetwork<XTransArchitecture>::LoadWeightsImpl(const nn::SafetensorsTensorMap&, CUstream_st*);
template uint64_t FalderaNetwork<BayerArchitecture>::ResidentWeightBytes() const;
template uint64_t FalderaNetwork<XTransArchitecture>::ResidentWeightBytes() const;

}  // namespace varnix
