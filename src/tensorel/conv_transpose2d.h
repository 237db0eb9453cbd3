// 2-D transposed convolution (deconvolution) on contiguous NCHW float tensors, with groups, dilation,
// padding and output padding as PyTorch defines them. Never applies an activation.
#pragma once

#include <cstdint>

#include "include/gpu/device_tensor.h"
#include "tensorel_export.h"

namespace varnix::cuda::nn {

struct ConvTranspose2dParams {
  int32_t in_channels = 0;
  int32_t out_channels = 0;
  int32_t kernel_h = 1;
  int32_t kernel_w = 1;
  int32_t stride_h = 1;
  int32_t stride_w = 1;
  int32_t pad_h = 0;
  int32_t pad_w = 0;
  int32_t output_padding_h = 0;  // below stride_h
  int32_t output_padding_w = 0;  // below stride_w
  int32_t dilation = 1;
  int32_t groups = 1;
  const float* weight = nullptr;  // in_channels x (out_channels / groups) x kernel_h x kernel_w, device
  const float* bias = nullptr;    // out_channels values or null, device
};

// The pool is accepted for interface stability and not used.
TENSOREL_EXPORT void ConvTranspose2d(const DeviceTensor& input, DeviceTensor& output,
                                     const ConvTranspose2dParams& params, CUstream_st* stream, WorkspacePool* pool);

// output_padding + dilation (kernel - 1) + stride (input - 1) - 2 padding + 1, or -1 for invalid arguments.
TENSOREL_EXPORT int ConvTranspose2dOutputSize(int input, int padding, int dilation, int kernel, int stride,
                                              int output_padding);
TENSOREL_EXPORT int ConvTranspose2dOutputHeight(int input_height, const ConvTranspose2dParams& params);
TENSOREL_EXPORT int ConvTranspose2dOutputWidth(int input_width, const ConvTranspose2dParams& params);

}  // namespace varnix::cuda::nn
