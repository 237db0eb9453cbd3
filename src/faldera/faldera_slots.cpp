/*
 * Sizes the activation arena for a forward pass from the input geometry: ComputePeakLiveSlots
 * walks the stage extents that the unpadded convolutions leave, makes both slots as large as the
 * biggest intermediate tensor via TensorBytes, and adds the RGB buffer and, when unfused, the
 * post-conv buffer.
 */
#include "faldera/faldera_slots.h"

#include <algorithm>
#include <initializer_list>

namespace varnix::faldera_slots {

uint64_t TensorBytes(int64_t n, int64_t c, int64_t h, int64_t w) {
  if (n <= 0 || c <= 0 || h <= 0 || w <= 0) return 0;
  // The product is formed in int64 and then scaled by sizeof(float); for example, 1x3x10x10 floats
  // is 1200 bytes, which rounds up to 1280.
  return detail::AlignUp(static_cast<uint64_t>(n * c * h * w) * sizeof(float), 256);
}

PeakLiveSlots ComputePeakLiveSlots(int32_t height, int32_t width, int32_t batch, int32_t pack_channels,
                                   int32_t trunk_channels, int32_t residual_channels, int32_t trunk_depth,
                                   int32_t pack_factor, bool fused_post_output) {
  const int64_t H = height, W = width, N = batch, F = pack_factor, D = trunk_depth;
  // The packed grid must divide the input exactly; for instance, an odd height with pack factor 2
  // yields the all-zero plan.
  if (N < 1 || H < 1 || W < 1 || F < 1 || D < 1 || H % F != 0 || W % F != 0) return {};
  const int64_t ph = H / F, pw = W / F;
  // Each trunk layer is an unpadded 3x3 that trims one packed pixel per side, so the packed extent
  // must exceed 2D; for example, with H=1086, F=2 and D=8: ph=543, th=527, ch=1054, oh=1052.
  if (ph <= 2 * D || pw <= 2 * D) return {};
  const int64_t th = ph - 2 * D, tw = pw - 2 * D;
  const int64_t ch = F * th, cw = F * tw;
  const int64_t oh = ch - 2, ow = cw - 2;
  if (th < 1 || tw < 1 || ch < 1 || cw < 1 || oh < 1 || ow < 1) return {};

  PeakLiveSlots plan;
  // Only one slot's tensor is read while the other is written, so each slot must fit the largest
  // stage output.
  plan.slot_bytes =
      std::max({TensorBytes(N, pack_channels, ph, pw), TensorBytes(N, trunk_channels, ph - 2, pw - 2),
                TensorBytes(N, residual_channels, th, tw), TensorBytes(N, 3, ch, cw), TensorBytes(N, 6, ch, cw)});
  plan.rgb_bytes = TensorBytes(N, 3, ch, cw);
  // The unfused path keeps the trunk-width post-conv activation and the cropped RGB output in
  // their own buffers outside the slots.
  if (!fused_post_output) {
    plan.rgb_bytes = std::max(plan.rgb_bytes, TensorBytes(N, 3, oh, ow));
    plan.post_conv_bytes = TensorBytes(N, trunk_channels, oh, ow);
  }
  plan.total_bytes = plan.rgb_bytes + plan.post_conv_bytes + 2 * plan.slot_bytes;
  plan.reserve_bytes = plan.total_bytes + 262144;
  plan.fused_post_output = fused_post_output;
  plan.packed_height = ph;
  plan.packed_width = pw;
  plan.trunk_height = th;
  plan.trunk_width = tw;
  plan.concat_height = ch;
  plan.concat_width = cw;
  plan.output_height = oh;
  plan.output_width = ow;
  return plan;
}

}  // namespace varnix::faldera_slots
