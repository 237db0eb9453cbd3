// Layout operators on device float tensors: channel concatenation, channel slices and splits (copies
// or zero-copy views), spatial centre crops (copy or view), and conversion between interleaved HWC data
// (tensors or device images) and planar NCHW tensors.
#pragma once

#include <cstdint>
#include <utility>

#include "include/gpu/device_image.h"
#include "include/gpu/device_tensor.h"
#include "tensorel_export.h"

namespace varnix::cuda::nn {

struct CenterCropOffsets {
  int32_t offset_y = 0;
  int32_t offset_x = 0;
  int32_t src_h = 0;
  int32_t src_w = 0;
  int32_t target_h = 0;
  int32_t target_w = 0;
};

// out = [a, b] along the channel dimension; out must be contiguous.
TENSOREL_EXPORT void ConcatChannels(const DeviceTensor& a, const DeviceTensor& b, DeviceTensor& out,
                                    CUstream_st* stream);

// Copies channels [first_channel, first_channel + channel_count) into the contiguous `out`.
TENSOREL_EXPORT void SliceChannels(const DeviceTensor& in, DeviceTensor& out, int first_channel, int channel_count,
                                   CUstream_st* stream);
// The same channels as a view of a contiguous input (no copy).
TENSOREL_EXPORT DeviceTensor SliceChannelsView(const DeviceTensor& in, int first_channel, int channel_count);
// first = channels [0, first_channels), second = the rest: views when prefer_view and the input is
// contiguous, otherwise copies into the pre-allocated tensors.
TENSOREL_EXPORT void SplitChannels(const DeviceTensor& in, DeviceTensor& first, DeviceTensor& second,
                                   int first_channels, CUstream_st* stream, bool prefer_view);
TENSOREL_EXPORT std::pair<DeviceTensor, DeviceTensor> SplitChannelsView(const DeviceTensor& in, int first_channels);

// Offsets of the centred window; an odd surplus leaves the extra row or column at the bottom or right.
TENSOREL_EXPORT CenterCropOffsets ComputeCenterCropOffsets(int src_h, int src_w, int target_h, int target_w);
TENSOREL_EXPORT void CenterCropSpatial(const DeviceTensor& in, DeviceTensor& out, int target_h, int target_w,
                                       CUstream_st* stream);
TENSOREL_EXPORT DeviceTensor CenterCropSpatialView(const DeviceTensor& in, int target_h, int target_w);
TENSOREL_EXPORT void CenterCropLike(const DeviceTensor& in, const DeviceTensor& spatial_ref, DeviceTensor& out,
                                    CUstream_st* stream);

// Interleaved [H,W,C] / [N,H,W,C] <-> planar [C,H,W] / [N,C,H,W].
TENSOREL_EXPORT void PackHwcToNchw(const DeviceTensor& hwc, DeviceTensor& nchw, CUstream_st* stream);
TENSOREL_EXPORT void PackHwcToNchw(const gpu::DeviceImage& image, DeviceTensor& nchw, CUstream_st* stream);
TENSOREL_EXPORT void PackHwcToNchw(const gpu::DeviceImage& image, DeviceTensor& nchw, gpu::DeviceStream* stream);
TENSOREL_EXPORT void UnpackNchwToHwc(const DeviceTensor& nchw, DeviceTensor& hwc, CUstream_st* stream);
// `image` is (re)allocated as an H x W CV_32FC(C) image.
TENSOREL_EXPORT void UnpackNchwToHwc(const DeviceTensor& nchw, gpu::DeviceImage& image, CUstream_st* stream);
TENSOREL_EXPORT void UnpackNchwToHwc(const DeviceTensor& nchw, gpu::DeviceImage& image, gpu::DeviceStream* stream);

}  // namespace varnix::cuda::nn
