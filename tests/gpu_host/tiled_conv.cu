#include "gpu_host/tiled_conv.h"

namespace varnix::gpu_host_test {
namespace {

constexpr int kChunk = 8;
constexpr int kPatchW = kConvTileW + 2;
constexpr int kPatchH = kConvTileH + 2;

__global__ void TiledConv3x3Nhwc24Kernel(const float* __restrict__ input, float* __restrict__ output,
                                         const float* __restrict__ weights, const float* __restrict__ bias, int h,
                                         int w) {
  constexpr int C = kConvChannels;
  extern __shared__ __align__(16) float shared[];
  float* patch = shared;                               // [kPatchH][kPatchW][kChunk]
  float* slice = shared + kPatchH * kPatchW * kChunk;  // [kChunk][3][3][C]
  const int out_h = h - 2;
  const int out_w = w - 2;
  const int image = blockIdx.z;
  const int x0 = blockIdx.x * kConvTileW;
  const int y0 = blockIdx.y * kConvTileH;
  const int tid = threadIdx.y * kConvTileW + threadIdx.x;
  constexpr int kThreads = kConvTileW * kConvTileH;

  float acc[C];
  VARNIX_UNROLL
  for (int o = 0; o < C; ++o) acc[o] = 0.0f;

  for (int c0 = 0; c0 < C; c0 += kChunk) {
    for (int i = tid; i < kPatchH * kPatchW * 2; i += kThreads) {
      const int pixel = i / 2;
      const int half = i % 2;
      const int iy = y0 + pixel / kPatchW;
      const int ix = x0 + pixel % kPatchW;
      float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
      if (iy < h && ix < w) {
        v = *reinterpret_cast<const float4*>(input + ((static_cast<size_t>(image) * h + iy) * w + ix) * C + c0 +
                                             half * 4);
      }
      *reinterpret_cast<float4*>(patch + pixel * kChunk + half * 4) = v;
    }
    for (int i = tid; i < kChunk * 9 * C; i += kThreads) slice[i] = weights[c0 * 9 * C + i];
    __syncthreads();
    for (int c = 0; c < kChunk; ++c) {
      VARNIX_UNROLL
      for (int ky = 0; ky < 3; ++ky) {
        VARNIX_UNROLL
        for (int kx = 0; kx < 3; ++kx) {
          const float x = patch[((threadIdx.y + ky) * kPatchW + threadIdx.x + kx) * kChunk + c];
          const float* row = slice + ((c * 3 + ky) * 3 + kx) * C;
          VARNIX_UNROLL
          for (int o = 0; o < C; ++o) acc[o] = __fmaf_rn(x, row[o], acc[o]);
        }
      }
    }
    __syncthreads();
  }

  const int oy = y0 + threadIdx.y;
  const int ox = x0 + threadIdx.x;
  if (oy >= out_h || ox >= out_w) return;
  float* destination = output + ((static_cast<size_t>(image) * out_h + oy) * out_w + ox) * C;
  VARNIX_UNROLL
  for (int o = 0; o < C; o += 4) {
    const float4 r = make_float4(fmaxf(acc[o] + bias[o], 0.0f), fmaxf(acc[o + 1] + bias[o + 1], 0.0f),
                                 fmaxf(acc[o + 2] + bias[o + 2], 0.0f), fmaxf(acc[o + 3] + bias[o + 3], 0.0f));
    *reinterpret_cast<float4*>(destination + o) = r;
  }
}

}  // namespace

cudaError_t LaunchTiledConv3x3Nhwc24(const float* input, float* output, const float* weights, const float* bias, int n,
                                     int h, int w, cudaStream_t stream) {
  const dim3 grid((w - 2 + kConvTileW - 1) / kConvTileW, (h - 2 + kConvTileH - 1) / kConvTileH, n);
  const dim3 block(kConvTileW, kConvTileH);
  return gpu::launch(TiledConv3x3Nhwc24Kernel, grid, block, kConvSharedBytes, stream, input, output, weights, bias, h,
                     w);
}

}  // namespace varnix::gpu_host_test
