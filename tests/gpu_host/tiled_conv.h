// A 3x3 valid convolution 24 -> 24 channels on NHWC data with bias and ReLU, staged in shared memory
// in chunks of 8 input channels; one thread per output pixel, blocks of 16 x 8 pixels.
#pragma once

#include <cstddef>

#include "gpuhosttestkernels_export.h"
#include "include/gpu/cuda_portability.h"

namespace varnix::gpu_host_test {

inline constexpr int kConvChannels = 24;
inline constexpr int kConvTileW = 16;
inline constexpr int kConvTileH = 8;
// Input patch of (16 + 2) x 10 pixels x 8 channels plus a weight slice of 8 x 9 x 24.
inline constexpr std::size_t kConvSharedBytes = (kConvTileW + 2) * (kConvTileH + 2) * 8 * 4 + 8 * 9 * 24 * 4;

// input N x H x W x 24, output N x (H-2) x (W-2) x 24, weights [c][ky][kx][o], 24 bias values.
GPUHOST_TEST_KERNELS_EXPORT cudaError_t LaunchTiledConv3x3Nhwc24(const float* input, float* output,
                                                                 const float* weights, const float* bias, int n, int h,
                                                                 int w, cudaStream_t stream);

}  // namespace varnix::gpu_host_test
