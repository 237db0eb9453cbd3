// 2-D convolution (cross-correlation) on float tensors: the general NCHW entry points, which dispatch by
// shape to specialised kernels, the two fixed-shape NHWC 3x3 trunk convolutions (24 channels with a
// tiled kernel, 32 channels through an implicit-GEMM kernel), their weight re-layouts, output-size
// rules and a resource query for the 3x3 tiled kernels.
#pragma once

#include <cstdint>

#include "include/gpu/device_tensor.h"
#include "tensorel_export.h"

namespace varnix::cuda::nn {

struct Conv2dParams {
  int32_t in_channels = 0;
  int32_t out_channels = 0;
  int32_t kernel_h = 1;
  int32_t kernel_w = 1;
  int32_t stride_h = 1;
  int32_t stride_w = 1;
  int32_t pad_h = 0;
  int32_t pad_w = 0;
  int32_t dilation = 1;
  int32_t groups = 1;
  const float* weight = nullptr;  // OIHW, device
  const float* bias = nullptr;    // out_channels values or null, device
};

struct Conv2d3x3KernelInfo {
  const char* kernel_name = nullptr;
  int32_t in_channels = 0;
  int32_t out_channels = 0;
  int32_t registers = 0;
  int32_t static_smem_bytes = 0;
  int32_t max_dynamic_smem_bytes = 0;
  int32_t max_threads_per_block = 0;
  int32_t threads_per_block = 0;
  int32_t dynamic_smem_bytes = 0;
};

// output = input (*) weight + bias. The pool is accepted for interface stability and not used.
TENSOREL_EXPORT void Conv2d(const DeviceTensor& input, DeviceTensor& output, const Conv2dParams& params,
                            CUstream_st* stream, WorkspacePool* pool);
// As Conv2d, then max(., 0); a null bias is allowed.
TENSOREL_EXPORT void Conv2dBiasRelu(const DeviceTensor& input, DeviceTensor& output, const Conv2dParams& params,
                                    CUstream_st* stream, WorkspacePool* pool);

// floor((input + 2 pad - dilation (kernel - 1) - 1) / stride) + 1, or -1 for invalid arguments.
TENSOREL_EXPORT int Conv2dOutputSize(int input, int padding, int dilation, int kernel, int stride);
TENSOREL_EXPORT int Conv2dOutputHeight(int input_height, const Conv2dParams& params);
TENSOREL_EXPORT int Conv2dOutputWidth(int input_width, const Conv2dParams& params);

// Valid 3x3 stride-1 convolution + bias + ReLU on NHWC data, C = 24 in and out; weights from
// TransformConv2d3x3WeightsNhwc. Pointers must be 16-byte aligned.
TENSOREL_EXPORT void Conv2d3x3NhwcBiasRelu(const float* input, float* output, const float* weight, const float* bias,
                                           int N, int H, int W, int C, CUstream_st* stream);
// The same with C = 32 and KRSC weights from TransformConv2d3x3WeightsCutlassKrsc, as an implicit GEMM.
TENSOREL_EXPORT void Conv2d3x3NhwcCutlassBiasRelu(const float* input, float* output, const float* weight,
                                                  const float* bias, int N, int H, int W, int C, CUstream_st* stream);

// Host re-layouts of OIHW trunk weights (src and dst must not overlap).
TENSOREL_EXPORT void TransformConv2d3x3WeightsNhwc(const float* src, int channels_a, int channels_b, float* dst);
TENSOREL_EXPORT void TransformConv2d3x3WeightsCutlassKrsc(const float* src, int channels, float* dst);

// Reports the 3x3 tiled variant the NCHW dispatcher picks for out_channels; launches nothing.
TENSOREL_EXPORT bool QueryConv2d3x3KernelInfo(int in_channels, int out_channels, Conv2d3x3KernelInfo* info);

}  // namespace varnix::cuda::nn
