#include "tensorel/conv2d.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "include/gpu/cuda_portability.h"
#include "tensorel/grid_stride.h"
#include "tensorel/nchw_checks.h"
#include "tensorel/relu.h"

namespace varnix::cuda::nn {
namespace {

// Geometry of one NCHW convolution as the generic kernels see it.
struct ConvShape {
  int N, C, H, W;
  int Co, Ho, Wo;
  int kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w, dilation;
  int relu;
};

__device__ __forceinline__ float Finish(float sum, const float* bias, int o, int relu) {
  if (bias != nullptr) sum += bias[o];
  return relu ? Relu(sum) : sum;
}

__global__ void Conv2dDirectKernel(const float* x, const float* w, const float* bias, float* y, ConvShape s) {
  const int64_t total = static_cast<int64_t>(s.N) * s.Co * s.Ho * s.Wo;
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const auto [n, o, oy, ox] = NchwPositionOf(i, s.Co, s.Ho, s.Wo);
    float sum = 0.0f;
    for (int c = 0; c < s.C; ++c) {
      const float* plane = x + (n * s.C + c) * s.H * s.W;
      const float* taps = w + (static_cast<int64_t>(o) * s.C + c) * s.kernel_h * s.kernel_w;
      for (int ky = 0; ky < s.kernel_h; ++ky) {
        const int iy = oy * s.stride_h - s.pad_h + ky * s.dilation;
        if (iy < 0 || iy >= s.H) continue;
        for (int kx = 0; kx < s.kernel_w; ++kx) {
          const int ix = ox * s.stride_w - s.pad_w + kx * s.dilation;
          if (ix < 0 || ix >= s.W) continue;
          sum = __fmaf_rn(plane[static_cast<int64_t>(iy) * s.W + ix], taps[ky * s.kernel_w + kx], sum);
        }
      }
    }
    y[i] = Finish(sum, bias, o, s.relu);
  }
}

__global__ void Conv2d2x2s2Kernel(const float* x, const float* w, const float* bias, float* y, ConvShape s) {
  const int64_t total = static_cast<int64_t>(s.N) * s.Co * s.Ho * s.Wo;
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const auto [n, o, oy, ox] = NchwPositionOf(i, s.Co, s.Ho, s.Wo);
    float sum = 0.0f;
    for (int c = 0; c < s.C; ++c) {
      const float* top = x + ((n * s.C + c) * s.H + 2 * oy) * s.W + 2 * ox;
      const float* bottom = top + s.W;
      const float* taps = w + (static_cast<int64_t>(o) * s.C + c) * 4;
      float dot = top[0] * taps[0];
      dot = __fmaf_rn(top[1], taps[1], dot);
      dot = __fmaf_rn(bottom[0], taps[2], dot);
      dot = __fmaf_rn(bottom[1], taps[3], dot);
      sum += dot;
    }
    y[i] = Finish(sum, bias, o, s.relu);
  }
}

// One thread per pixel keeps all K outputs in registers, so every input value is read once.
template <int K>
__global__ void Conv2d1x1SmallCoutKernel(const float* x, const float* w, const float* bias, float* y, int N, int C,
                                         int64_t pixels, int relu) {
  const int64_t total = static_cast<int64_t>(N) * pixels;
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int64_t n = i / pixels;
    const int64_t p = i % pixels;
    float acc[K];
    VARNIX_UNROLL
    for (int k = 0; k < K; ++k) acc[k] = 0.0f;
    for (int c = 0; c < C; ++c) {
      const float v = x[(n * C + c) * pixels + p];
      VARNIX_UNROLL
      for (int k = 0; k < K; ++k) acc[k] = __fmaf_rn(v, w[k * C + c], acc[k]);
    }
    VARNIX_UNROLL
    for (int k = 0; k < K; ++k) y[(n * K + k) * pixels + p] = Finish(acc[k], bias, k, relu);
  }
}

template <int TILE_PIXELS, int TILE_COUT, int CIN_CHUNK>
__global__ void Conv2d1x1TiledKernel(const float* x, const float* w, const float* bias, float* y, int C, int64_t pixels,
                                     int Co, int relu) {
  __shared__ float weight_tile[TILE_COUT][CIN_CHUNK];
  __shared__ float input_tile[CIN_CHUNK][TILE_PIXELS];
  constexpr int kThreads = TILE_PIXELS * TILE_COUT;
  const int t = static_cast<int>(threadIdx.x);
  const int64_t n = blockIdx.z;
  const int64_t p = static_cast<int64_t>(blockIdx.x) * TILE_PIXELS + t % TILE_PIXELS;
  const int o = static_cast<int>(blockIdx.y) * TILE_COUT + t / TILE_PIXELS;
  float sum = 0.0f;
  for (int c0 = 0; c0 < C; c0 += CIN_CHUNK) {
    for (int e = t; e < TILE_COUT * CIN_CHUNK; e += kThreads) {
      const int oo = static_cast<int>(blockIdx.y) * TILE_COUT + e / CIN_CHUNK;
      const int cc = c0 + e % CIN_CHUNK;
      weight_tile[e / CIN_CHUNK][e % CIN_CHUNK] = (oo < Co && cc < C) ? w[static_cast<int64_t>(oo) * C + cc] : 0.0f;
    }
    for (int e = t; e < CIN_CHUNK * TILE_PIXELS; e += kThreads) {
      const int cc = c0 + e / TILE_PIXELS;
      const int64_t pp = static_cast<int64_t>(blockIdx.x) * TILE_PIXELS + e % TILE_PIXELS;
      input_tile[e / TILE_PIXELS][e % TILE_PIXELS] = (cc < C && pp < pixels) ? x[(n * C + cc) * pixels + pp] : 0.0f;
    }
    __syncthreads();
    VARNIX_UNROLL
    for (int k = 0; k < CIN_CHUNK; ++k) {
      sum = __fmaf_rn(input_tile[k][t % TILE_PIXELS], weight_tile[t / TILE_PIXELS][k], sum);
    }
    __syncthreads();
  }
  if (p < pixels && o < Co) y[(n * Co + o) * pixels + p] = Finish(sum, bias, o, relu);
}

constexpr int kTileH = 8;
constexpr int kTileW = 16;
constexpr int kCinChunk = 8;   // input channels staged at a time by the NCHW kernel
constexpr int kNhwcChunk = 8;  // and by the NHWC kernel: two 4-float vectors per pixel

// Dynamic shared memory of the tiled 3x3 kernels: the tile's input patch with its one-pixel halo for a
// chunk of input channels, then the chunk's 3x3 weights for the block's output channels.
constexpr int TiledPatchFloats(int tile_h, int tile_w, int chunk) { return chunk * (tile_h + 2) * (tile_w + 2); }
constexpr int TiledSmemBytes(int tile_h, int tile_w, int chunk, int cout) {
  return (TiledPatchFloats(tile_h, tile_w, chunk) + cout * chunk * 9) * static_cast<int>(sizeof(float));
}
constexpr int DirectTiledSmemBytes(int cout_tile) { return TiledSmemBytes(kTileH, kTileW, kCinChunk, cout_tile); }
constexpr int NhwcTiledSmemBytes(int cout) { return TiledSmemBytes(kTileH, kTileW, kNhwcChunk, cout); }
static_assert(DirectTiledSmemBytes(32) == 14976 && NhwcTiledSmemBytes(24) == 12672);

// A block computes TILE_H x TILE_W outputs for COUT_TILE channels of one image; input channels pass
// through shared memory CIN_CHUNK at a time, each staged value serving 9 taps and COUT_TILE outputs. The
// weight slice is staged as [CIN_CHUNK][3][3][COUT_TILE], so that one staged input value meets its
// COUT_TILE weights side by side (vector FMAs on the CPU, broadcast reads on a GPU).
template <int TILE_H, int TILE_W, int COUT_TILE, int CIN_CHUNK>
__global__ void Conv2d3x3s1TiledKernel(const float* x, const float* w, const float* bias, float* y, int C, int H, int W,
                                       int Co, int Ho, int Wo, int relu) {
  constexpr int kPh = TILE_H + 2;
  constexpr int kPw = TILE_W + 2;
  constexpr int kThreads = TILE_H * TILE_W;
  extern __shared__ __align__(16) float smem[];
  float* patch = smem;                                                  // [CIN_CHUNK][kPh][kPw]
  float* weights = smem + TiledPatchFloats(TILE_H, TILE_W, CIN_CHUNK);  // [CIN_CHUNK][3][3][COUT_TILE]

  const int tiles = (Co + COUT_TILE - 1) / COUT_TILE;
  const int n = static_cast<int>(blockIdx.z) / tiles;
  const int co0 = (static_cast<int>(blockIdx.z) % tiles) * COUT_TILE;
  const int tx = static_cast<int>(threadIdx.x);
  const int ty = static_cast<int>(threadIdx.y);
  const int t = ty * TILE_W + tx;
  const int row0 = static_cast<int>(blockIdx.y) * TILE_H;
  const int col0 = static_cast<int>(blockIdx.x) * TILE_W;

  float acc[COUT_TILE];
  VARNIX_UNROLL_FULL
  for (int j = 0; j < COUT_TILE; ++j) acc[j] = 0.0f;

  for (int c0 = 0; c0 < C; c0 += CIN_CHUNK) {
    if (c0 != 0) __syncthreads();  // every thread is done with the previous chunk
    for (int e = t; e < CIN_CHUNK * kPh * kPw; e += kThreads) {
      const int ci = e / (kPh * kPw);
      const int r = (e / kPw) % kPh;
      const int q = e % kPw;
      const int c = c0 + ci;
      const int iy = row0 + r;
      const int ix = col0 + q;
      patch[e] = (c < C && iy < H && ix < W) ? x[((static_cast<int64_t>(n) * C + c) * H + iy) * W + ix] : 0.0f;
    }
    for (int e = t; e < COUT_TILE * CIN_CHUNK * 9; e += kThreads) {
      const int j = e / (CIN_CHUNK * 9);
      const int ci = (e / 9) % CIN_CHUNK;
      const int tap = e % 9;
      const int o = co0 + j;
      const int c = c0 + ci;
      weights[(ci * 9 + tap) * COUT_TILE + j] =
          (o < Co && c < C) ? w[(static_cast<int64_t>(o) * C + c) * 9 + tap] : 0.0f;
    }
    __syncthreads();
    for (int ci = 0; ci < CIN_CHUNK; ++ci) {
      VARNIX_UNROLL_FULL
      for (int ky = 0; ky < 3; ++ky) {
        VARNIX_UNROLL_FULL
        for (int kx = 0; kx < 3; ++kx) {
          const float v = patch[(ci * kPh + ty + ky) * kPw + tx + kx];
          const float* tap_weights = weights + ((ci * 3 + ky) * 3 + kx) * COUT_TILE;
          VARNIX_UNROLL_FULL
          for (int j = 0; j < COUT_TILE; ++j) acc[j] = __fmaf_rn(v, tap_weights[j], acc[j]);
        }
      }
    }
  }

  const int oy = row0 + ty;
  const int ox = col0 + tx;
  if (oy >= Ho || ox >= Wo) return;
  VARNIX_UNROLL
  for (int j = 0; j < COUT_TILE; ++j) {
    const int o = co0 + j;
    if (o < Co) y[((static_cast<int64_t>(n) * Co + o) * Ho + oy) * Wo + ox] = Finish(acc[j], bias, o, relu);
  }
}

// NHWC trunk layer: each thread owns one output pixel and all COUT channels; the staged patch keeps
// the chunk's 8 channels of a pixel together so that they load and read as two 4-float vectors. Each
// half of the chunk sums into its own accumulators (added at the end): the CPU build then has six
// independent vector FMA chains instead of three, all in registers.
template <int COUT, int TILE_H, int TILE_W>
__global__ void Conv2d3x3s1NhwcTiledKernel(const float* x, float* y, const float* w, const float* bias, int H, int W) {
  constexpr int kPh = TILE_H + 2;
  constexpr int kPw = TILE_W + 2;
  constexpr int kThreads = TILE_H * TILE_W;
  constexpr int kChunk = kNhwcChunk;
  constexpr int kHalf = kChunk / 2;
  constexpr int kChannelStride = 9 * COUT;  // between input channels in the weight slice
  static_assert(COUT % 4 == 0 && COUT % kChunk == 0 && kHalf == 4, "channels travel as 4-float vectors");
  extern __shared__ __align__(16) float smem[];
  float* patch = smem;                                               // [kPh][kPw][kChunk]
  float* weights = smem + TiledPatchFloats(TILE_H, TILE_W, kChunk);  // [kChunk][3][3][COUT]

  const int Ho = H - 2;
  const int Wo = W - 2;
  const int64_t n = blockIdx.z;
  const int tx = static_cast<int>(threadIdx.x);
  const int ty = static_cast<int>(threadIdx.y);
  const int t = ty * TILE_W + tx;
  const int row0 = static_cast<int>(blockIdx.y) * TILE_H;
  const int col0 = static_cast<int>(blockIdx.x) * TILE_W;

  float acc[2][COUT];
  VARNIX_UNROLL_FULL
  for (int half = 0; half < 2; ++half) {
    VARNIX_UNROLL_FULL
    for (int o = 0; o < COUT; ++o) acc[half][o] = 0.0f;
  }

  for (int c0 = 0; c0 < COUT; c0 += kChunk) {
    if (c0 != 0) __syncthreads();  // every thread is done with the previous chunk
    for (int e = t; e < kPh * kPw * 2; e += kThreads) {
      const int pixel = e / 2;
      const int iy = row0 + pixel / kPw;
      const int ix = col0 + pixel % kPw;
      float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
      if (iy < H && ix < W) v = *reinterpret_cast<const float4*>(x + ((n * H + iy) * W + ix) * COUT + c0 + 4 * (e % 2));
      reinterpret_cast<float4*>(patch)[e] = v;
    }
    const float* chunk_weights = w + static_cast<int64_t>(c0) * kChannelStride;
    for (int e = t; e < kChunk * kChannelStride / 4; e += kThreads) {
      reinterpret_cast<float4*>(weights)[e] = reinterpret_cast<const float4*>(chunk_weights)[e];
    }
    __syncthreads();
    VARNIX_UNROLL_FULL
    for (int ky = 0; ky < 3; ++ky) {
      VARNIX_UNROLL_FULL
      for (int kx = 0; kx < 3; ++kx) {
        const float4* pixel = reinterpret_cast<const float4*>(patch + ((ty + ky) * kPw + tx + kx) * kChunk);
        const float4 low = pixel[0];
        const float4 high = pixel[1];
        const float v[2][kHalf] = {{low.x, low.y, low.z, low.w}, {high.x, high.y, high.z, high.w}};
        const float* tap_weights = weights + (ky * 3 + kx) * COUT;
        VARNIX_UNROLL_FULL
        for (int ci = 0; ci < kHalf; ++ci) {
          VARNIX_UNROLL_FULL
          for (int half = 0; half < 2; ++half) {
            const float* channel_weights = tap_weights + (half * kHalf + ci) * kChannelStride;
            VARNIX_UNROLL_FULL
            for (int o = 0; o < COUT; ++o) acc[half][o] = __fmaf_rn(v[half][ci], channel_weights[o], acc[half][o]);
          }
        }
      }
    }
  }

  const int oy = row0 + ty;
  const int ox = col0 + tx;
  if (oy >= Ho || ox >= Wo) return;
  float4* out = reinterpret_cast<float4*>(y + ((n * Ho + oy) * Wo + ox) * COUT);
  // A plain unroll here: a fully unrolled store sequence keeps GCC from vectorising the FMA chains.
  VARNIX_UNROLL
  for (int q = 0; q < COUT / 4; ++q) {
    out[q] = make_float4(Relu(acc[0][4 * q] + acc[1][4 * q] + bias[4 * q]),
                         Relu(acc[0][4 * q + 1] + acc[1][4 * q + 1] + bias[4 * q + 1]),
                         Relu(acc[0][4 * q + 2] + acc[1][4 * q + 2] + bias[4 * q + 2]),
                         Relu(acc[0][4 * q + 3] + acc[1][4 * q + 3] + bias[4 * q + 3]));
  }
}

enum class ShapeClass { Pointwise, Stride2x2, Tiled3x3, General };

ShapeClass ClassifyShape(const Conv2dParams& p) {
  const bool unit = p.stride_h == 1 && p.stride_w == 1 && p.pad_h == 0 && p.pad_w == 0 && p.dilation == 1;
  if (p.kernel_h == 1 && p.kernel_w == 1 && unit) return ShapeClass::Pointwise;
  if (p.kernel_h == 3 && p.kernel_w == 3 && unit) return ShapeClass::Tiled3x3;
  if (p.kernel_h == 2 && p.kernel_w == 2 && p.stride_h == 2 && p.stride_w == 2 && p.pad_h == 0 && p.pad_w == 0 &&
      p.dilation == 1) {
    return ShapeClass::Stride2x2;
  }
  return ShapeClass::General;
}

// One 3x3 tiled variant as the dispatcher launches it and the query reports it.
struct TiledVariant {
  const char* name;
  int cout_tile;
  const void* kernel;
};

template <int COUT_TILE>
constexpr auto kTiledKernel = &Conv2d3x3s1TiledKernel<kTileH, kTileW, COUT_TILE, kCinChunk>;

TiledVariant SelectTiledVariant(int out_channels) {
  if (out_channels >= 32) return {"direct_tiled_32", 32, reinterpret_cast<const void*>(kTiledKernel<32>)};
  if (out_channels >= 24) return {"direct_tiled_24", 24, reinterpret_cast<const void*>(kTiledKernel<24>)};
  if (out_channels < 16) return {"direct_tiled_8", 8, reinterpret_cast<const void*>(kTiledKernel<8>)};
  return {"direct_tiled_16", 16, reinterpret_cast<const void*>(kTiledKernel<16>)};
}

template <int COUT_TILE>
void LaunchTiled3x3(const float* x, const float* w, const float* bias, float* y, const ConvShape& s,
                    cudaStream_t stream) {
  const dim3 grid((s.Wo + kTileW - 1) / kTileW, (s.Ho + kTileH - 1) / kTileH,
                  s.N * ((s.Co + COUT_TILE - 1) / COUT_TILE));
  if (grid.x == 0 || grid.y == 0 || grid.z == 0) return;
  CheckCuda(gpu::launch(kTiledKernel<COUT_TILE>, grid, dim3(kTileW, kTileH), DirectTiledSmemBytes(COUT_TILE), stream, x,
                        w, bias, y, s.C, s.H, s.W, s.Co, s.Ho, s.Wo, s.relu),
            "Conv2d3x3s1TiledKernel launch");
}

void Validate(const DeviceTensor& input, const DeviceTensor& output, const Conv2dParams& p, const char* op) {
  detail::RequireContiguousNchw(input, op);
  detail::RequireContiguousNchw(output, op);
  const auto fail = [op](const char* what) { throw std::runtime_error(std::string(op) + ": " + what); };
  if (p.in_channels <= 0 || p.out_channels <= 0) fail("invalid channel counts");
  if (p.kernel_h <= 0 || p.kernel_w <= 0 || p.stride_h <= 0 || p.stride_w <= 0) fail("invalid kernel/stride");
  if (p.pad_h < 0 || p.pad_w < 0) fail("negative padding");
  if (p.dilation <= 0) fail("dilation must be >= 1");
  if (p.groups != 1) fail("groups != 1 not supported in Phase 2 (use Phase 3 for grouped ConvTranspose)");
  if (p.weight == nullptr) fail("null weight pointer");
  if (input.shape[1] != p.in_channels) fail("input channels mismatch params.in_channels");
  if (input.shape[0] != output.shape[0]) fail("batch mismatch between input and output");
  if (output.shape[1] != p.out_channels) fail("output channels mismatch params.out_channels");
  // Extents beyond int cannot describe a launchable image; they fail the size rule instead of wrapping.
  const auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1, 1 << 30)); };
  detail::RequireOutputSize(output, Conv2dOutputHeight(clamp(input.shape[2]), p),
                            Conv2dOutputWidth(clamp(input.shape[3]), p), op);
}

void RunConv2d(const DeviceTensor& input, DeviceTensor& output, const Conv2dParams& p, CUstream_st* stream, bool relu,
               const char* op) {
  Validate(input, output, p, op);
  ConvShape s{};
  s.N = static_cast<int>(input.shape[0]);
  s.C = p.in_channels;
  s.H = static_cast<int>(input.shape[2]);
  s.W = static_cast<int>(input.shape[3]);
  s.Co = p.out_channels;
  s.Ho = static_cast<int>(output.shape[2]);
  s.Wo = static_cast<int>(output.shape[3]);
  s.kernel_h = p.kernel_h;
  s.kernel_w = p.kernel_w;
  s.stride_h = p.stride_h;
  s.stride_w = p.stride_w;
  s.pad_h = p.pad_h;
  s.pad_w = p.pad_w;
  s.dilation = p.dilation;
  s.relu = relu ? 1 : 0;
  const int64_t outputs = output.Numel();  // refuses a negative batch
  if (outputs == 0) return;
  cudaStream_t st = ResolveStream(stream);
  const float* x = input.data;
  float* y = output.data;

  switch (ClassifyShape(p)) {
    case ShapeClass::Pointwise: {
      const int64_t pixels = static_cast<int64_t>(s.H) * s.W;
      if ((s.C == 24 || s.C == 32) && (s.Co == 3 || s.Co == 12)) {
        const int blocks = ChooseGridSize(s.N * pixels, kGridStrideThreads);
        const cudaError_t error =
            s.Co == 3 ? gpu::launch(Conv2d1x1SmallCoutKernel<3>, dim3(blocks), dim3(kGridStrideThreads), 0, st, x,
                                    p.weight, p.bias, y, s.N, s.C, pixels, s.relu)
                      : gpu::launch(Conv2d1x1SmallCoutKernel<12>, dim3(blocks), dim3(kGridStrideThreads), 0, st, x,
                                    p.weight, p.bias, y, s.N, s.C, pixels, s.relu);
        CheckCuda(error, "Conv2d1x1SmallCoutKernel launch");
        return;
      }
      const dim3 grid(static_cast<unsigned>((pixels + 31) / 32), (s.Co + 7) / 8, s.N);
      if (grid.x == 0 || grid.y == 0 || grid.z == 0) return;
      CheckCuda(gpu::launch(Conv2d1x1TiledKernel<32, 8, 16>, grid, dim3(256), 0, st, x, p.weight, p.bias, y, s.C,
                            pixels, s.Co, s.relu),
                "Conv2d1x1TiledKernel launch");
      return;
    }
    case ShapeClass::Stride2x2:
      CheckCuda(gpu::launch(Conv2d2x2s2Kernel, dim3(ChooseGridSize(outputs, kGridStrideThreads)),
                            dim3(kGridStrideThreads), 0, st, x, p.weight, p.bias, y, s),
                "Conv2d2x2s2Kernel launch");
      return;
    case ShapeClass::Tiled3x3:
      switch (SelectTiledVariant(s.Co).cout_tile) {
        case 32: LaunchTiled3x3<32>(x, p.weight, p.bias, y, s, st); return;
        case 24: LaunchTiled3x3<24>(x, p.weight, p.bias, y, s, st); return;
        case 16: LaunchTiled3x3<16>(x, p.weight, p.bias, y, s, st); return;
        default: LaunchTiled3x3<8>(x, p.weight, p.bias, y, s, st); return;
      }
    case ShapeClass::General:
      CheckCuda(gpu::launch(Conv2dDirectKernel, dim3(ChooseGridSize(outputs, kGridStrideThreads)),
                            dim3(kGridStrideThreads), 0, st, x, p.weight, p.bias, y, s),
                "Conv2dDirectKernel launch");
      return;
  }
}

}  // namespace

void Conv2d(const DeviceTensor& input, DeviceTensor& output, const Conv2dParams& params, CUstream_st* stream,
            WorkspacePool* /*pool*/) {
  RunConv2d(input, output, params, stream, false, "Conv2d");
}

void Conv2dBiasRelu(const DeviceTensor& input, DeviceTensor& output, const Conv2dParams& params, CUstream_st* stream,
                    WorkspacePool* /*pool*/) {
  RunConv2d(input, output, params, stream, true, "Conv2dBiasRelu");
}

int Conv2dOutputSize(int input, int padding, int dilation, int kernel, int stride) {
  if (input < 0 || padding < 0 || dilation <= 0 || kernel <= 0 || stride <= 0) return -1;
  const int64_t span = static_cast<int64_t>(input) + 2LL * padding - static_cast<int64_t>(dilation) * (kernel - 1) - 1;
  // Floor division: a span below zero (input smaller than the dilated kernel) gives a size <= 0.
  const int64_t quotient = span >= 0 ? span / stride : -((-span + stride - 1) / stride);
  return static_cast<int>(std::clamp<int64_t>(quotient + 1, INT32_MIN, INT32_MAX));
}

int Conv2dOutputHeight(int input_height, const Conv2dParams& p) {
  return Conv2dOutputSize(input_height, p.pad_h, p.dilation, p.kernel_h, p.stride_h);
}

int Conv2dOutputWidth(int input_width, const Conv2dParams& p) {
  return Conv2dOutputSize(input_width, p.pad_w, p.dilation, p.kernel_w, p.stride_w);
}

void Conv2d3x3NhwcBiasRelu(const float* input, float* output, const float* weight, const float* bias, int N, int H,
                           int W, int C, CUstream_st* stream) {
  if (input == nullptr || output == nullptr || weight == nullptr || bias == nullptr || N <= 0 || H <= 2 || W <= 2 ||
      C != 24) {
    throw std::runtime_error("Conv2d3x3NhwcBiasRelu: expected valid C=24 NHWC tensors");
  }
  const dim3 grid((W - 2 + kTileW - 1) / kTileW, (H - 2 + kTileH - 1) / kTileH, N);
  CheckCuda(gpu::launch(Conv2d3x3s1NhwcTiledKernel<24, kTileH, kTileW>, grid, dim3(kTileW, kTileH),
                        NhwcTiledSmemBytes(24), ResolveStream(stream), input, output, weight, bias, H, W),
            "Conv2d3x3s1NhwcTiledKernel launch");
}

void TransformConv2d3x3WeightsNhwc(const float* src, int channels_a, int channels_b, float* dst) {
  if (src == nullptr || dst == nullptr || channels_a != 24 || channels_b != 24) {
    throw std::runtime_error("TransformConv2d3x3WeightsNhwc: expected a C=24 square trunk");
  }
  constexpr int C = 24;
  for (int o = 0; o < C; ++o)
    for (int c = 0; c < C; ++c)
      for (int tap = 0; tap < 9; ++tap) dst[(c * 9 + tap) * C + o] = src[(o * C + c) * 9 + tap];
}

void TransformConv2d3x3WeightsCutlassKrsc(const float* src, int channels, float* dst) {
  if (src == nullptr || dst == nullptr || channels != 32) {
    throw std::runtime_error("TransformConv2d3x3WeightsCutlassKrsc: expected a C=32 trunk");
  }
  constexpr int C = 32;
  for (int o = 0; o < C; ++o)
    for (int c = 0; c < C; ++c)
      for (int tap = 0; tap < 9; ++tap) dst[(o * 9 + tap) * C + c] = src[(o * C + c) * 9 + tap];
}

bool QueryConv2d3x3KernelInfo(int in_channels, int out_channels, Conv2d3x3KernelInfo* info) {
  if (info == nullptr || in_channels <= 0 || out_channels <= 0) return false;
  *info = Conv2d3x3KernelInfo{};
  const TiledVariant variant = SelectTiledVariant(out_channels);
  cudaFuncAttributes attributes{};
  CheckCuda(cudaFuncGetAttributes(&attributes, variant.kernel), "cudaFuncGetAttributes");
  info->kernel_name = variant.name;
  info->in_channels = in_channels;
  info->out_channels = out_channels;
  info->registers = attributes.numRegs;
  info->static_smem_bytes = static_cast<int32_t>(attributes.sharedSizeBytes);
  info->max_dynamic_smem_bytes = attributes.maxDynamicSharedSizeBytes;
  info->max_threads_per_block = attributes.maxThreadsPerBlock;
  info->threads_per_block = kTileW * kTileH;
  info->dynamic_smem_bytes = DirectTiledSmemBytes(variant.cout_tile);
  return true;
}

}  // namespace varnix::cuda::nn
