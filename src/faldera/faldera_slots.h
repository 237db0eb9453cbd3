// Activation memory of a forward pass: every intermediate tensor lives in one of two equally sized
// slots, each stage writing the slot the previous stage did not use. One plan sizes the slots for the
// largest stage, and the arena reservation around them.
#pragma once

#include <cstdint>

#include "faldera_export.h"

namespace varnix::faldera_slots {

struct PeakLiveSlots {
  uint64_t slot_bytes = 0;
  uint64_t rgb_bytes = 0;
  uint64_t post_conv_bytes = 0;  // 0 with the fused post-output stage
  uint64_t total_bytes = 0;      // rgb + post_conv + 2 slots
  uint64_t reserve_bytes = 0;    // total + 256 KiB of headroom
  bool fused_post_output = false;
  int64_t packed_height = 0;
  int64_t packed_width = 0;
  int64_t trunk_height = 0;
  int64_t trunk_width = 0;
  int64_t concat_height = 0;
  int64_t concat_width = 0;
  int64_t output_height = 0;
  int64_t output_width = 0;
};

namespace detail {
// `value` rounded up to a multiple of the power of two `alignment`.
constexpr uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
}  // namespace detail

// Bytes of a float NCHW tensor, rounded up to 256; 0 when any extent is not positive.
FALDERA_EXPORT uint64_t TensorBytes(int64_t n, int64_t c, int64_t h, int64_t w);

// The plan for an H x W input of `batch` images; every field 0 when the geometry cannot run.
FALDERA_EXPORT PeakLiveSlots ComputePeakLiveSlots(int32_t height, int32_t width, int32_t batch, int32_t pack_channels,
                                                  int32_t trunk_channels, int32_t residual_channels,
                                                  int32_t trunk_depth, int32_t pack_factor, bool fused_post_output);

}  // namespace varnix::faldera_slots
