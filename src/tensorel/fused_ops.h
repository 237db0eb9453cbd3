// The fused NHWC tail of the demosaic networks: the 1x1 residual head (24 or 32 features -> 12 values
// per half-resolution pixel), the unpack + centre-crop + concat to 6 full-resolution channels, and the
// post stage (3x3 conv + ReLU, 1x1 conv to RGB, optional signed power 2.2) that writes straight into an
// interleaved RGB image of any row pitch. Plus the host re-layouts of their 1x1 weights.
#pragma once

#include <cstdint>

#include "include/gpu/device_tensor.h"
#include "tensorel_export.h"

namespace varnix::cuda::nn {

struct FusedPostOutputParams {
  int32_t post_channels = 0;             // P: 24 or 32
  const float* post_weight = nullptr;    // P x 6 x 3 x 3, OIHW
  const float* post_bias = nullptr;      // P
  const float* output_weight = nullptr;  // P x 3, from PrepackOutputWeightsCio
  const float* output_bias = nullptr;    // 3
  bool apply_output_gamma = false;       // v -> sign(v) |v|^2.2
};

// out[p][o] = bias[o] + sum_c features[p][c] weight_t[c][o], o < 12, C in {24, 32}.
TENSOREL_EXPORT void FalderaResidual1x1Nhwc(const float* features, float* out, const float* weight_t, const float* bias,
                                            int N, int H, int W, int C, CUstream_st* stream);
// out6 (N x 2h x 2w x 6) = centre crop of input3 (NCHW, N x 3 x Hs x Ws) and the unpacked residual12.
TENSOREL_EXPORT void FalderaUnpackCropConcatNhwc(const float* input3, int Hs, int Ws, const float* residual12, int h,
                                                 int w, float* out6, int N, CUstream_st* stream);
// The post stage on the H x W x 6 tensor into the centred out_h x out_w part of the valid convolution;
// row_pitch in bytes.
TENSOREL_EXPORT void FusedPostOutputNhwcToHwc(const float* in6, int N, int H, int W, float* dst, uint64_t row_pitch,
                                              int out_h, int out_w, const FusedPostOutputParams& params,
                                              CUstream_st* stream);

// Host re-layouts: dst[c * 12 + o] = src[o * C + c] and dst[c * 3 + k] = src[k * C + c].
TENSOREL_EXPORT void TransformFalderaResidualWeightsNhwc(const float* src, int C, float* dst);
TENSOREL_EXPORT void PrepackOutputWeightsCio(const float* src, int C, float* dst);

}  // namespace varnix::cuda::nn
