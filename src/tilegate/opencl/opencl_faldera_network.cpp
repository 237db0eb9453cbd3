// Loading and one forward pass of a network on OpenCL.
#include "tilegate/opencl/opencl_faldera_network.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "faldera/faldera_slots.h"
#include "faldera/faldera_weight_checks.h"
#include "opencl/context/devicore.h"
#include "opencl/programs/kilnworks.h"
#include "opencl/programs/opencl_runtime.h"
#include "tensorel/fused_ops.h"
#include "tilegate/opencl/opencl_kernel_call.h"

namespace varnix::opencl {
namespace {

// Holds the pack, residual, unpack and fused output kernels that both architectures share; only
// the trunk convolutions come from a per-architecture program.
constexpr const char* kStructuralProgram = "raw_faldera_structural";

// The trunk program is built for one channel width: 24 (Bayer) or 32 (X-Trans) in blocks of 4.
template <typename Arch>
constexpr const char* kConvProgram = nullptr;
// The primary template is nullptr, so only these two architectures name a trunk program.
template <>
constexpr const char* kConvProgram<BayerArchitecture> = "raw_faldera_conv_bayer";
template <>
constexpr const char* kConvProgram<XTransArchitecture> = "raw_faldera_conv_xtrans";

static_assert(BayerArchitecture::kTrunkChannels % 4 == 0 && XTransArchitecture::kTrunkChannels % 4 == 0,
              "NHWC activations are the kernels' float4 blocks only for whole blocks of channels");

// OIHW 3x3 weights as the trunk kernels read them: [ci][ky][kx][co], output channels fastest, so each
// float4 holds four output channels of one input channel and tap.
std::vector<float> TapMajorOutputFastest(const nn::SafetensorsTensor& oihw, int outputs, int inputs) {
  // Sized from the stored tensor, so it relies on the checks having matched it to outputs x inputs
  // x 9.
  std::vector<float> relaid(oihw.data.size());
  for (int o = 0; o < outputs; ++o) {
    for (int c = 0; c < inputs; ++c) {
      for (int tap = 0; tap < 9; ++tap) {
        // Element (o, c, tap) moves from (o*inputs + c)*9 + tap to (c*9 + tap)*outputs + o; with
        // outputs = 24, o = 5, c = 1, tap = 4 lands at (9 + 4)*24 + 5 = 317.
        relaid[(static_cast<size_t>(c) * 9 + tap) * outputs + o] =
            oihw.data[(static_cast<size_t>(o) * inputs + c) * 9 + tap];
      }
    }
  }
  return relaid;
}

// The caller picks `count`: the whole residual tensor, or 3 * C for the output weights. The
// transform must write no more than that.
template <typename Transform>
std::vector<float> Relaid(const nn::SafetensorsTensor& tensor, size_t count, int channels, Transform transform) {
  std::vector<float> relaid(count);
  transform(tensor.data.data(), channels, relaid.data());
  return relaid;
}

// The buffer takes exactly the vector's bytes, and Write blocks, so the host vector may be dropped
// as soon as this returns.
ClDeviceBuffer Upload(const std::vector<float>& values, const std::string& what) {
  ClDeviceBuffer buffer(values.size() * sizeof(float), what);
  buffer.Write(values.data(), values.size(), what);
  return buffer;
}

}  // namespace

// Does nothing when both slots already fit, so a smaller request never shrinks them; otherwise
// both are replaced at exactly slot_bytes.
void OpenClActivationSlots::Reserve(uint64_t slot_bytes) {
  if (a_.bytes() >= slot_bytes && b_.bytes() >= slot_bytes) return;
  // Both new buffers exist before either old one is moved out, so the old and new slots are live
  // together and the device must hold both.
  ClDeviceBuffer a(slot_bytes, "OpenClActivationSlots::Reserve");
  ClDeviceBuffer b(slot_bytes, "OpenClActivationSlots::Reserve");
  a_ = std::move(a);
  b_ = std::move(b);
}

void OpenClActivationSlots::Release() noexcept {
  a_.Release();
  b_.Release();
}

template <typename Arch>
uint64_t FalderaNetwork<Arch>::EstimateWorkspaceBytes(int32_t height, int32_t width) {
  // Returns 0 for the same geometry ForwardHwcChannelsLast rejects. Otherwise it returns two slots
  // of the size that the pass reserves with identical plan arguments.
  if (height < Arch::kMinExtent || width < Arch::kMinExtent || height % 2 != 0 || width % 2 != 0) return 0;
  return 2 * faldera_slots::ComputePeakLiveSlots(height, width, 1, Arch::kPackChannels, Arch::kTrunkChannels, 12,
                                                 kDepth, 2, true)
                 .slot_bytes;
}

template <typename Arch>
void FalderaNetwork<Arch>::LoadWeights(const nn::SafetensorsTensorMap& map) {
  constexpr int P = Arch::kPackChannels;
  constexpr int C = Arch::kTrunkChannels;
  // Checks run before the runtime is initialised or anything is allocated, so a malformed file
  // fails without touching the device.
  const faldera_detail::CheckedFalderaWeights<Arch> weights = faldera_detail::CheckFalderaWeights<Arch>(map);
  InitializeOpenClRuntime(OpenClInitializationOptions{});
  const std::string what = std::string("OpenCL ") + Arch::kName + "::LoadWeights";

  // Filled into a fresh network and moved in only once everything is there: a failed load leaves nothing.
  FalderaNetwork loaded;
  loaded.pack_weight_ = Upload(weights.pack->data, what);
  for (int i = 0; i < kDepth; ++i) {
    // Layer 0 reads the P packed channels and later layers read C, so layer 0's weights become
    // [P][3][3][C].
    loaded.trunk_weights_[i] = Upload(TapMajorOutputFastest(*weights.trunk_weights[i], C, i == 0 ? P : C), what);
    loaded.trunk_biases_[i] = Upload(weights.trunk_biases[i]->data, what);
  }
  // Residual weights keep their size through the NHWC transform; output weights are prepacked into
  // 3 * C floats.
  loaded.residual_weight_ = Upload(Relaid(*weights.residual_weight, weights.residual_weight->data.size(), C,
                                          cuda::nn::TransformFalderaResidualWeightsNhwc),
                                   what);
  loaded.residual_bias_ = Upload(weights.residual_bias->data, what);
  loaded.post_conv_weight_ = Upload(weights.post_conv_weight->data, what);
  loaded.post_conv_bias_ = Upload(weights.post_conv_bias->data, what);
  loaded.output_weight_ = Upload(Relaid(*weights.output_weight, 3 * C, C, cuda::nn::PrepackOutputWeightsCio), what);
  loaded.output_bias_ = Upload(weights.output_bias->data, what);
  // A program that does not build makes the network unusable: fail here, not at the first pass.
  Kilnworks::Instance().GetProgram(kConvProgram<Arch>);
  Kilnworks::Instance().GetProgram(kStructuralProgram);

  // Reached only when every upload and both program builds succeeded; from here the moves are
  // noexcept, so the switch cannot stop halfway.
  pack_weight_ = std::move(loaded.pack_weight_);
  trunk_weights_ = std::move(loaded.trunk_weights_);
  trunk_biases_ = std::move(loaded.trunk_biases_);
  residual_weight_ = std::move(loaded.residual_weight_);
  residual_bias_ = std::move(loaded.residual_bias_);
  post_conv_weight_ = std::move(loaded.post_conv_weight_);
  post_conv_bias_ = std::move(loaded.post_conv_bias_);
  output_weight_ = std::move(loaded.output_weight_);
  output_bias_ = std::move(loaded.output_bias_);
  // Set last, so weights_loaded() is true only with every buffer in place.
  loaded_ = true;
}

template <typename Arch>
void FalderaNetwork<Arch>::ForwardHwcChannelsLast(const OpenClNetworkInput& input, cl_mem rgb, uint64_t rgb_pitch_bytes,
                                                  OpenClActivationSlots& slots, bool decode_output_gamma) const {
  constexpr int P = Arch::kPackChannels;
  constexpr int C = Arch::kTrunkChannels;
  constexpr int D = kDepth;
  const std::string name = std::string("OpenCL ") + Arch::kName + "::ForwardHwcChannelsLast";
  if (!loaded_) throw std::runtime_error(name + ": weights not loaded");
  if (rgb == nullptr) throw std::runtime_error(name + ": null rgb buffer");
  if (input.buffer == nullptr) throw std::runtime_error(name + ": null input buffer");
  const int H = input.height;
  const int W = input.width;
  if (H % 2 != 0 || W % 2 != 0 || H < Arch::kMinExtent || W < Arch::kMinExtent) {
    throw std::runtime_error(name + ": invalid input geometry");
  }
  // The input must hold 3 x H x W floats; for example, H = W = 64 needs 12 * 4096 = 49152 bytes.
  if (ClBufferBytes(input.buffer) < 3 * sizeof(float) * static_cast<uint64_t>(H) * static_cast<uint64_t>(W)) {
    throw std::runtime_error(name + ": input buffer smaller than 1 x 3 x H x W floats");
  }
  const int out_h = OutputHeight(H, W);
  const int out_w = OutputWidth(W, H);
  // 12 bytes per output pixel: three floats of RGB.
  const uint64_t row_bytes = 12 * static_cast<uint64_t>(out_w);
  // The pitch reaches the kernel in floats as an int, so it must be whole floats and at most
  // INT32_MAX of them.
  if (rgb_pitch_bytes % 4 != 0 || rgb_pitch_bytes < row_bytes || rgb_pitch_bytes / 4 > INT32_MAX) {
    throw std::runtime_error(name + ": invalid row pitch");
  }
  // The last row needs only row_bytes, not a whole pitch; with out_h = 10, pitch 1024 and a
  // 960-byte row, that is 9*1024 + 960 = 10176 bytes.
  if (ClBufferBytes(rgb) < rgb_pitch_bytes * static_cast<uint64_t>(out_h - 1) + row_bytes) {
    throw std::runtime_error(name + ": rgb buffer smaller than the output");
  }
  // Uses the same arguments as EstimateWorkspaceBytes, so slots sized from that estimate are not
  // regrown here.
  const faldera_slots::PeakLiveSlots plan = faldera_slots::ComputePeakLiveSlots(H, W, 1, P, C, 12, D, 2, true);
  if (plan.slot_bytes == 0) throw std::runtime_error(name + ": invalid activation geometry");
  slots.Reserve(plan.slot_bytes);

  cl_command_queue queue = Devicore::Instance().Queue();
  const cl_mem a = slots.a();
  const cl_mem b = slots.b();
  // The 2x2 pack halves each extent, so the trunk runs at h x w.
  const int h = H / 2;
  const int w = W / 2;
  const auto range = [](int x, int y) {
    return std::array<size_t, 3>{static_cast<size_t>(x), static_cast<size_t>(y), 1};
  };

  // Reads the input planes and writes packed NHWC to slot a.
  KernelCall(kStructuralProgram, "faldera_pack2x2_nchw_nhwc4")
      .Args(input.buffer, H, W, a, pack_weight_, P)
      .Enqueue(queue, range(w, h), 3);
  // Each 3x3 layer loses one pixel on every side, so the entry layer writes (h-2) x (w-2) to slot
  // b; it is the only layer given P as its input width.
  KernelCall(kConvProgram<Arch>, "faldera_conv3x3_nhwc4_entry_bias_relu")
      .Args(a, b, trunk_weights_[0], trunk_biases_[0], h, w, P)
      .Enqueue(queue, range(w - 2, h - 2), 3);
  // Layer i reads (h-2i) x (w-2i) and writes 2 less each way, odd layers going b to a and even
  // ones a to b; with h = 40 and D = 4, the extents run 38, 36, 34, 32.
  for (int i = 1; i < D; ++i) {
    const cl_mem source = i % 2 == 1 ? b : a;
    const cl_mem destination = i % 2 == 1 ? a : b;
    KernelCall(kConvProgram<Arch>, "faldera_conv3x3_nhwc4_bias_relu")
        .Args(source, destination, trunk_weights_[i], trunk_biases_[i], h - 2 * i, w - 2 * i)
        .Enqueue(queue, range(w - 2 * i - 2, h - 2 * i - 2), 3);
  }
  static_assert(D % 2 == 0, "the last trunk layer must write slot a");

  // The trunk's output extent, h - 2D by w - 2D.
  const int th = h - 2 * D;
  const int tw = w - 2 * D;
  // One work item per trunk pixel, from slot a to slot b, with C channels in and 12 out per pixel.
  KernelCall(kStructuralProgram, "faldera_residual1x1_nhwc")
      .Args(a, b, residual_weight_, residual_bias_, th * tw, C)
      .Enqueue(queue, {static_cast<size_t>(th) * static_cast<size_t>(tw), 1, 1}, 1);
  // Back at full resolution, 2th x 2tw, concatenated with the centre crop of the input planes,
  // into slot a.
  KernelCall(kStructuralProgram, "faldera_unpack_crop_concat_nhwc")
      .Args(input.buffer, H, W, b, th, tw, a)
      .Enqueue(queue, range(2 * tw, 2 * th), 3);
  // Reads slot a at 2th x 2tw and writes out_h x out_w RGB rows straight into rgb, with the pitch
  // in floats and gamma decoding as an int flag.
  KernelCall(kStructuralProgram, "faldera_fused_post_output_nhwc_to_hwc")
      .Args(a, 2 * th, 2 * tw, rgb, static_cast<int>(rgb_pitch_bytes / 4), out_h, out_w, C, post_conv_weight_,
            post_conv_bias_, output_weight_, output_bias_, decode_output_gamma ? 1 : 0)
      .Enqueue(queue, range(out_w, out_h), 2);
}

// Sums every buffer's size; the buffers of a network that is not loaded are empty and add 0.
template <typename Arch>
uint64_t FalderaNetwork<Arch>::ResidentWeightBytes() const {
  uint64_t bytes = pack_weight_.bytes() + residual_weight_.bytes() + residual_bias_.bytes() +
                   post_conv_weight_.bytes() + post_conv_bias_.bytes() + output_weight_.bytes() + output_bias_.bytes();
  for (int i = 0; i < kDepth; ++i) bytes += trunk_weights_[i].bytes() + trunk_biases_[i].bytes();
  return bytes;
}

// These definitions match the header's extern declarations, so other files link against them
// instead of instantiating their own.
template class FalderaNetwork<BayerArchitecture>;
template class FalderaNetwork<XTransArchitecture>;

}  // namespace varnix::opencl
