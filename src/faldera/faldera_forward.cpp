// One forward pass, queued on the caller's stream. All activations live in two slots of the caller's
// arena: each stage reads one slot and writes the other.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "faldera/faldera_network.h"
#include "faldera/faldera_profiler.h"
#include "faldera/faldera_slots.h"
#include "faldera/faldera_variants.h"
#include "tensorel/conv2d.h"
#include "tensorel/fused_ops.h"
#include "tensorel/layout.h"

namespace varnix {
namespace {

using cuda::nn::DeviceTensor;

// Checks the input's rank, non-null data, three channels in dimension 1 and contiguous storage,
// and throws with the caller's context prefixed on the first failure. The batch size and spatial
// extents are left for the caller to check.
void RequireContiguousNchw3(const DeviceTensor& tensor, const std::string& context) {
  if (tensor.rank != 4 || tensor.data == nullptr) throw std::runtime_error(context + ": expected rank-4 NCHW tensor");
  if (tensor.shape[1] != 3) throw std::runtime_error(context + ": expected 3 channels");
  if (!tensor.IsContiguous()) throw std::runtime_error(context + ": expected contiguous NCHW");
}

// Wraps a raw arena slot as a contiguous float tensor without owning or allocating memory, so the
// view is valid only while the slot is. ViewNhwc differs only in the order of the shape
// dimensions.
DeviceTensor ViewNchw(void* data, int64_t n, int64_t c, int64_t h, int64_t w) {
  return DeviceTensor::Contiguous(static_cast<float*>(data), {n, c, h, w});
}
DeviceTensor ViewNhwc(void* data, int64_t n, int64_t h, int64_t w, int64_t c) {
  return DeviceTensor::Contiguous(static_cast<float*>(data), {n, h, w, c});
}

}  // namespace

template <typename Arch>
uint64_t FalderaNetwork<Arch>::EstimateWorkspaceBytes(int32_t height, int32_t width, int32_t batch) {
  // Returns 0 for every geometry the pass would refuse: a non-positive batch, an odd extent, or an
  // extent below kMinExtent. Otherwise the planner gets the same arguments ForwardHwcChannelsLast
  // passes (12 residual values, depth, two slots), so for batch 1 the estimate equals the pass's
  // reserve.
  if (batch <= 0 || height < Arch::kMinExtent || width < Arch::kMinExtent || height % 2 != 0 || width % 2 != 0) {
    return 0;
  }
  return faldera_slots::ComputePeakLiveSlots(height, width, batch, Arch::kPackChannels, Arch::kTrunkChannels, 12,
                                             kDepth, 2, true)
      .reserve_bytes;
}

template <typename Arch>
void FalderaNetwork<Arch>::ForwardHwcChannelsLast(const DeviceTensor& input, float* rgb, uint64_t rgb_pitch_bytes,
                                                  cuda::nn::WorkspacePool& pool, CUstream_st* stream,
                                                  bool decode_output_gamma) const {
  constexpr int P = Arch::kPackChannels;
  constexpr int C = Arch::kTrunkChannels;
  constexpr int D = kDepth;
  const std::string name = std::string(Arch::kName) + "::ForwardHwcChannelsLast";
  if (!this->weights_loaded() || output_weight_.get() == nullptr)
    throw std::runtime_error(name + ": weights not loaded");
  if (rgb == nullptr) throw std::runtime_error(name + ": null rgb pointer");
  RequireContiguousNchw3(input, name + " input");
  const int64_t H = input.shape[2];
  const int64_t W = input.shape[3];
  // Only batch 1 is accepted. Even extents are needed because the 2x2 stride-2 pack halves each
  // side, and the INT32_MAX bound keeps the later int casts exact.
  if (input.shape[0] != 1 || H % 2 != 0 || W % 2 != 0 || H < Arch::kMinExtent || W < Arch::kMinExtent ||
      H > INT32_MAX || W > INT32_MAX) {
    throw std::runtime_error(name + ": invalid input geometry");
  }
  // The argument order differs between the two calls: each helper gets its own extent first and
  // the other extent second.
  const int out_h = OutputHeight(static_cast<int32_t>(H), static_cast<int32_t>(W));
  const int out_w = OutputWidth(static_cast<int32_t>(W), static_cast<int32_t>(H));

  const faldera_slots::PeakLiveSlots plan =
      faldera_slots::ComputePeakLiveSlots(static_cast<int32_t>(H), static_cast<int32_t>(W), 1, P, C, 12, D, 2, true);
  if (plan.reserve_bytes == 0) throw std::runtime_error(name + ": invalid activation geometry");
  // Reset drops every earlier allocation in the arena before reserving, so each call starts the
  // two slots afresh. Each slot is carved with 256-byte alignment.
  pool.arena.Reset();
  pool.arena.Reserve(plan.reserve_bytes);
  void* a = pool.arena.Allocate(plan.slot_bytes, 256);
  void* b = pool.arena.Allocate(plan.slot_bytes, 256);
  if (a == nullptr || b == nullptr) throw std::runtime_error(name + ": failed to allocate activation slots");

  // These are the packed extents; for example, a 64 x 64 input packs to 32 x 32.
  const int64_t h = H / 2;
  const int64_t w = W / 2;

  // The pack stage is a 2x2 stride-2 convolution from 3 to P channels with no bias. It reads the
  // whole input and writes slot A.
  FalderaProfiledRange pack_range(FalderaProfileRange::PackConv, stream);
  cuda::nn::Conv2dParams pack;
  pack.in_channels = 3;
  pack.out_channels = P;
  pack.kernel_h = pack.kernel_w = 2;
  pack.stride_h = pack.stride_w = 2;
  pack.weight = pack_weight_.get();
  DeviceTensor packed = ViewNchw(a, 1, P, h, w);
  cuda::nn::Conv2d(input, packed, pack, stream, &pool);
  pack_range.End();

  // The first trunk layer is an unpadded 3x3 convolution with bias and ReLU, which shrinks each
  // side by 2. Its output goes NCHW into slot B and is then rearranged NHWC into slot A, the
  // layout the variant's trunk kernels read.
  FalderaProfiledRange first_layer = FalderaProfiledRange::TrunkLayer(0, stream);
  cuda::nn::Conv2dParams first;
  first.in_channels = P;
  first.out_channels = C;
  first.kernel_h = first.kernel_w = 3;
  first.weight = trunk0_weight_.get();
  first.bias = trunk_biases_[0].get();
  DeviceTensor first_nchw = ViewNchw(b, 1, C, h - 2, w - 2);
  cuda::nn::Conv2dBiasRelu(packed, first_nchw, first, stream, &pool);
  DeviceTensor first_nhwc = ViewNhwc(a, 1, h - 2, w - 2, C);
  cuda::nn::UnpackNchwToHwc(first_nchw, first_nhwc, stream);
  first_layer.End();

  // The remaining layers alternate slots: odd i reads A and writes B, even i reads B and writes A.
  // Layer i reads (h-2i) x (w-2i). For Bayer with h=32, layer 7 reads 18 x 18 and writes 16 x 16.
  for (int i = 1; i < D; ++i) {
    FalderaProfiledRange layer = FalderaProfiledRange::TrunkLayer(i, stream);
    const float* source = static_cast<const float*>(i % 2 == 1 ? a : b);
    float* destination = static_cast<float*>(i % 2 == 1 ? b : a);
    faldera_detail::Variant<Arch>::TrunkLayer(source, destination, trunk_weights_[i].get(), trunk_biases_[i].get(),
                                              static_cast<int>(h - 2 * i), static_cast<int>(w - 2 * i), stream);
    layer.End();
  }
  // With D even, layer D-1 is odd and therefore writes B, which is the slot the residual stage
  // reads.
  static_assert(D % 2 == 0, "the last trunk layer must write slot B");

  // This is the trunk's output extent. For example, Bayer (D=8) with h=w=32 gives th=tw=16.
  const int64_t th = h - 2 * D;
  const int64_t tw = w - 2 * D;
  // The concat holds 6 channels of 4-byte floats at full resolution, hence 24 bytes per pixel. For
  // example, th=tw=16 needs 24*32*32 = 24576 bytes.
  if (plan.slot_bytes < static_cast<uint64_t>(24 * (2 * th) * (2 * tw))) {
    throw std::runtime_error(name + ": concat exceeds trunk slot");
  }
  FalderaProfiledRange tail_range(FalderaProfileRange::ResidualUnpackCropConcat, stream);
  // The trunk output in B is consumed by this 1x1 head, which writes A. B is then free to receive
  // the unpacked, cropped and concatenated 6-channel image at 2th x 2tw.
  cuda::nn::FalderaResidual1x1Nhwc(static_cast<const float*>(b), static_cast<float*>(a), residual_weight_.get(),
                                   residual_bias_.get(), 1, static_cast<int>(th), static_cast<int>(tw), C, stream);
  cuda::nn::FalderaUnpackCropConcatNhwc(input.data, static_cast<int>(H), static_cast<int>(W),
                                        static_cast<const float*>(a), static_cast<int>(th), static_cast<int>(tw),
                                        static_cast<float*>(b), 1, stream);
  tail_range.End();

  FalderaProfiledRange post_range(FalderaProfileRange::PostOutput, stream);
  cuda::nn::FusedPostOutputParams post;
  post.post_channels = C;
  post.post_weight = post_conv_weight_.get();
  post.post_bias = post_conv_bias_.get();
  post.output_weight = output_weight_.get();
  post.output_bias = output_bias_.get();
  post.apply_output_gamma = decode_output_gamma;
  // The post convolution and the output convolution run as one kernel. It reads the concat in B
  // and writes out_h x out_w interleaved pixels to rgb, with rows rgb_pitch_bytes apart.
  cuda::nn::FusedPostOutputNhwcToHwc(static_cast<const float*>(b), 1, static_cast<int>(2 * th),
                                     static_cast<int>(2 * tw), rgb, rgb_pitch_bytes, out_h, out_w, post, stream);
  post_range.End();
}

// These explicit instantiations pair with the header's extern template declarations, so other
// files use these definitions and do not instantiate their own.
template class FalderaNetwork<BayerArchitecture>;
template class FalderaNetwork<XTransArchitecture>;

}  // namespace varnix
