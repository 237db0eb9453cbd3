#include "tensorel/fused_ops.h"

#include <stdexcept>

#include "include/gpu/cuda_portability.h"
#include "tensorel/grid_stride.h"
#include "tensorel/relu.h"

namespace varnix::cuda::nn {
namespace {

constexpr int kResidualChannels = 12;
constexpr int kResidualPixelsPerBlock = 16;
constexpr int kPostTileW = 16;
constexpr int kPostTileH = 8;
constexpr int kPatchW = kPostTileW + 2;
constexpr int kPatchH = kPostTileH + 2;
constexpr int kInChannels = 6;

// Dynamic shared memory of the post kernel: the 6-channel input patch with its one-pixel halo, then the
// post layer's 3x3 weights for its P channels.
constexpr int kPostPatchFloats = kInChannels * kPatchH * kPatchW;
constexpr int PostSmemBytes(int post_channels) {
  return (kPostPatchFloats + post_channels * kInChannels * 9) * static_cast<int>(sizeof(float));
}
static_assert(PostSmemBytes(24) == 9504 && PostSmemBytes(32) == 11232);

// 12 threads per pixel: the 12 outputs of a pixel are one coalesced row.
__global__ void Residual1x1NhwcKernel(const float* features, float* out, const float* weight_t, const float* bias,
                                      int64_t pixels, int C) {
  const int t = static_cast<int>(threadIdx.x);
  const int64_t pixel = int64_t{blockIdx.x} * kResidualPixelsPerBlock + t / kResidualChannels;
  const int o = t % kResidualChannels;
  if (pixel >= pixels) return;
  const float* x = features + pixel * C;
  float sum = bias[o];
  for (int c = 0; c < C; ++c) sum = __fmaf_rn(x[c], weight_t[c * kResidualChannels + o], sum);
  out[pixel * kResidualChannels + o] = sum;
}

__global__ void UnpackCropConcatNhwcKernel(const float* input3, int Hs, int Ws, const float* residual12, int h, int w,
                                           float* out6, int N, int oy, int ox) {
  const int H2 = 2 * h;
  const int W2 = 2 * w;
  const int64_t total = int64_t{N} * H2 * W2;
  for (int64_t p = GridStrideBegin(); p < total; p += GridStrideStep()) {
    const int x = static_cast<int>(p % W2);
    const int y = static_cast<int>((p / W2) % H2);
    const int64_t n = p / (int64_t{W2} * H2);
    const float* residual = residual12 + ((n * h + y / 2) * w + x / 2) * kResidualChannels + 2 * (y % 2) + (x % 2);
    VARNIX_UNROLL
    for (int k = 0; k < 3; ++k) {
      out6[p * 6 + k] = input3[((n * 3 + k) * Hs + oy + y) * Ws + ox + x];
      out6[p * 6 + 3 + k] = residual[4 * k];
    }
  }
}

// The hidden layer of P values never leaves registers; the block reads its 6-channel patch and the post
// weights once into shared memory. The weights are staged tap-major ([6][3][3][P]) so that a thread
// adds one input value into all P hidden values at a time; each hidden value still sums its 54 products
// in channel-then-tap order, the cropped colours (channels 0-2) and the residual (3-5) in separate
// partial sums that are added at the end, which gives the CPU build independent vector FMA chains.
template <int P>
__global__ void FusedPostOutputNhwcToHwcKernel(const float* in6, int H, int W, float* dst, int64_t pitch_floats,
                                               int out_h, int out_w, int oy, int ox, const float* post_weight,
                                               const float* post_bias, const float* output_weight,
                                               const float* output_bias, int apply_gamma) {
  extern __shared__ __align__(16) float smem[];
  constexpr int kPatch = kPatchH * kPatchW;
  constexpr int kGroup = kInChannels / 2;    // channels per partial sum
  float* patch = smem;                       // [6][kPatchH][kPatchW]
  float* weights = smem + kPostPatchFloats;  // [6][3][3][P]
  const int tx = static_cast<int>(threadIdx.x);
  const int ty = static_cast<int>(threadIdx.y);
  const int t = ty * kPostTileW + tx;
  constexpr int kThreads = kPostTileW * kPostTileH;
  const int row0 = oy + static_cast<int>(blockIdx.y) * kPostTileH;
  const int col0 = ox + static_cast<int>(blockIdx.x) * kPostTileW;

  for (int e = t; e < kInChannels * kPatch; e += kThreads) {
    const int c = e / kPatch;
    const int iy = row0 + (e / kPatchW) % kPatchH;
    const int ix = col0 + e % kPatchW;
    patch[e] = (iy < H && ix < W) ? in6[(int64_t{iy} * W + ix) * kInChannels + c] : 0.0f;
  }
  for (int e = t; e < P * kInChannels * 9; e += kThreads) {
    weights[(e % (kInChannels * 9)) * P + e / (kInChannels * 9)] = post_weight[e];
  }
  __syncthreads();

  const int r = static_cast<int>(blockIdx.y) * kPostTileH + ty;
  const int q = static_cast<int>(blockIdx.x) * kPostTileW + tx;
  if (r >= out_h || q >= out_w) return;

  float sum[2][P];
  VARNIX_UNROLL_FULL
  for (int g = 0; g < 2; ++g) {
    VARNIX_UNROLL_FULL
    for (int j = 0; j < P; ++j) sum[g][j] = 0.0f;
  }
  VARNIX_UNROLL_FULL
  for (int ci = 0; ci < kGroup; ++ci) {
    VARNIX_UNROLL_FULL
    for (int ky = 0; ky < 3; ++ky) {
      VARNIX_UNROLL_FULL
      for (int kx = 0; kx < 3; ++kx) {
        VARNIX_UNROLL_FULL
        for (int g = 0; g < 2; ++g) {
          const int c = g * kGroup + ci;
          const float v = patch[(c * kPatchH + ty + ky) * kPatchW + tx + kx];
          const float* tap_weights = weights + ((c * 3 + ky) * 3 + kx) * P;
          VARNIX_UNROLL_FULL
          for (int j = 0; j < P; ++j) sum[g][j] = __fmaf_rn(v, tap_weights[j], sum[g][j]);
        }
      }
    }
  }
  float hidden[P];
  VARNIX_UNROLL  // fully unrolled, this would keep GCC from vectorising the sums above
      for (int j = 0; j < P; ++j) hidden[j] = Relu(sum[0][j] + sum[1][j] + post_bias[j]);

  float* pixel = dst + int64_t{r} * pitch_floats + 3 * int64_t{q};
  // Two partial sums per colour (hidden values below and above P / 2) shorten the dependent chains.
  float lower[3];
  float upper[3];
  VARNIX_UNROLL_FULL
  for (int k = 0; k < 3; ++k) {
    lower[k] = output_bias[k];
    upper[k] = 0.0f;
  }
  VARNIX_UNROLL_FULL
  for (int j = 0; j < P / 2; ++j) {
    VARNIX_UNROLL_FULL
    for (int k = 0; k < 3; ++k) {
      lower[k] = __fmaf_rn(hidden[j], output_weight[j * 3 + k], lower[k]);
      upper[k] = __fmaf_rn(hidden[P / 2 + j], output_weight[(P / 2 + j) * 3 + k], upper[k]);
    }
  }
  VARNIX_UNROLL
  for (int k = 0; k < 3; ++k) {
    float v = lower[k] + upper[k];
    if (apply_gamma && v != 0.0f) {
      const float magnitude = exp2f(2.2f * __log2f(fabsf(v)));
      v = v < 0.0f ? -magnitude : magnitude;
    }
    pixel[k] = v;
  }
}

}  // namespace

void FalderaResidual1x1Nhwc(const float* features, float* out, const float* weight_t, const float* bias, int N, int H,
                            int W, int C, CUstream_st* stream) {
  if (features == nullptr || out == nullptr || weight_t == nullptr || bias == nullptr || N <= 0 || H <= 0 || W <= 0 ||
      (C != 24 && C != 32)) {
    throw std::runtime_error("FalderaResidual1x1Nhwc: invalid student tensor");
  }
  const int64_t pixels = int64_t{N} * H * W;
  const dim3 grid(static_cast<unsigned>((pixels + kResidualPixelsPerBlock - 1) / kResidualPixelsPerBlock));
  CheckCuda(gpu::launch(Residual1x1NhwcKernel, grid, dim3(kResidualPixelsPerBlock * kResidualChannels), 0,
                        ResolveStream(stream), features, out, weight_t, bias, pixels, C),
            "Residual1x1NhwcKernel launch");
}

void FalderaUnpackCropConcatNhwc(const float* input3, int Hs, int Ws, const float* residual12, int h, int w,
                                 float* out6, int N, CUstream_st* stream) {
  if (input3 == nullptr || residual12 == nullptr || out6 == nullptr || N <= 0 || h <= 0 || w <= 0 ||
      int64_t{Hs} < 2 * int64_t{h} || int64_t{Ws} < 2 * int64_t{w} || Hs % 2 != 0 || Ws % 2 != 0) {
    throw std::runtime_error("FalderaUnpackCropConcatNhwc: invalid centered geometry");
  }
  const int oy = (Hs - 2 * h) / 2;
  const int ox = (Ws - 2 * w) / 2;
  const int64_t total = int64_t{N} * 2 * h * 2 * w;
  CheckCuda(
      gpu::launch(UnpackCropConcatNhwcKernel, dim3(ChooseGridSize(total, kGridStrideThreads)), dim3(kGridStrideThreads),
                  0, ResolveStream(stream), input3, Hs, Ws, residual12, h, w, out6, N, oy, ox),
      "UnpackCropConcatNhwcKernel launch");
}

void FusedPostOutputNhwcToHwc(const float* in6, int N, int H, int W, float* dst, uint64_t row_pitch, int out_h,
                              int out_w, const FusedPostOutputParams& params, CUstream_st* stream) {
  if (in6 == nullptr || dst == nullptr || N != 1 || H <= 2 || W <= 2) {
    throw std::runtime_error("FusedPostOutputNhwcToHwc: invalid tensor");
  }
  if (params.post_channels != 24 && params.post_channels != 32) {
    throw std::runtime_error("FusedPostOutputNhwcToHwc: post_channels must be 24 or 32");
  }
  if (params.post_weight == nullptr || params.post_bias == nullptr || params.output_weight == nullptr ||
      params.output_bias == nullptr) {
    throw std::runtime_error("FusedPostOutputNhwcToHwc: null weight/bias pointer");
  }
  if (out_h <= 0 || out_w <= 0 || out_h > H - 2 || out_w > W - 2 || (H - out_h) % 2 != 0 || (W - out_w) % 2 != 0) {
    throw std::runtime_error("FusedPostOutputNhwcToHwc: invalid centered output geometry");
  }
  if (row_pitch < uint64_t{12} * static_cast<uint64_t>(out_w) || row_pitch % 4 != 0) {
    throw std::runtime_error("FusedPostOutputNhwcToHwc: invalid row pitch");
  }
  const int oy = (H - out_h - 2) / 2;
  const int ox = (W - out_w - 2) / 2;
  const dim3 grid((out_w + kPostTileW - 1) / kPostTileW, (out_h + kPostTileH - 1) / kPostTileH, 1);
  const dim3 block(kPostTileW, kPostTileH);
  const int64_t pitch_floats = static_cast<int64_t>(row_pitch / 4);
  const int gamma = params.apply_output_gamma ? 1 : 0;
  const cudaError_t error =
      params.post_channels == 24
          ? gpu::launch(FusedPostOutputNhwcToHwcKernel<24>, grid, block, PostSmemBytes(24), ResolveStream(stream), in6,
                        H, W, dst, pitch_floats, out_h, out_w, oy, ox, params.post_weight, params.post_bias,
                        params.output_weight, params.output_bias, gamma)
          : gpu::launch(FusedPostOutputNhwcToHwcKernel<32>, grid, block, PostSmemBytes(32), ResolveStream(stream), in6,
                        H, W, dst, pitch_floats, out_h, out_w, oy, ox, params.post_weight, params.post_bias,
                        params.output_weight, params.output_bias, gamma);
  CheckCuda(error, "FusedPostOutputNhwcToHwcKernel launch");
}

void TransformFalderaResidualWeightsNhwc(const float* src, int C, float* dst) {
  if (src == nullptr || dst == nullptr || (C != 24 && C != 32)) {
    throw std::runtime_error("TransformFalderaResidualWeightsNhwc: invalid student width");
  }
  for (int c = 0; c < C; ++c)
    for (int o = 0; o < kResidualChannels; ++o) dst[c * kResidualChannels + o] = src[o * C + c];
}

void PrepackOutputWeightsCio(const float* src, int C, float* dst) {
  if (src == nullptr || dst == nullptr || C < 1) throw std::runtime_error("PrepackOutputWeightsCio: invalid argument");
  for (int c = 0; c < C; ++c)
    for (int k = 0; k < 3; ++k) dst[c * 3 + k] = src[k * C + c];
}

}  // namespace varnix::cuda::nn
