#include "tensorel/conv_transpose2d.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "include/gpu/cuda_portability.h"
#include "tensorel/grid_stride.h"
#include "tensorel/nchw_checks.h"

namespace varnix::cuda::nn {
namespace {

struct TransposeShape {
  int N, C, H, W;
  int Co, Ho, Wo;
  int kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w, dilation, groups;
};

// Gather form: each output element collects the taps that reach it, so no atomics are needed.
__global__ void ConvTranspose2dDirectKernel(const float* x, const float* w, const float* bias, float* y,
                                            TransposeShape s) {
  const int cin_g = s.C / s.groups;
  const int cout_g = s.Co / s.groups;
  const int64_t total = static_cast<int64_t>(s.N) * s.Co * s.Ho * s.Wo;
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const auto [n, o, oy, ox] = NchwPositionOf(i, s.Co, s.Ho, s.Wo);
    const int g = o / cout_g;
    const int ol = o % cout_g;
    float sum = 0.0f;
    for (int c = g * cin_g; c < (g + 1) * cin_g; ++c) {
      const float* plane = x + (n * s.C + c) * s.H * s.W;
      const float* taps = w + (static_cast<int64_t>(c) * cout_g + ol) * s.kernel_h * s.kernel_w;
      for (int ky = 0; ky < s.kernel_h; ++ky) {
        const int ty = oy + s.pad_h - ky * s.dilation;
        if (ty < 0 || ty % s.stride_h != 0 || ty / s.stride_h >= s.H) continue;
        const int iy = ty / s.stride_h;
        for (int kx = 0; kx < s.kernel_w; ++kx) {
          const int tx = ox + s.pad_w - kx * s.dilation;
          if (tx < 0 || tx % s.stride_w != 0 || tx / s.stride_w >= s.W) continue;
          const int ix = tx / s.stride_w;
          sum = __fmaf_rn(plane[static_cast<int64_t>(iy) * s.W + ix], taps[ky * s.kernel_w + kx], sum);
        }
      }
    }
    if (bias != nullptr) sum += bias[o];
    y[i] = sum;
  }
}

// 12 half-resolution channels -> 3 full-resolution colours, one group of four per colour, 2x2 stride 2:
// every output reads exactly four inputs.
__global__ void ConvTransposeUnpackMosaickKernel(const float* x, const float* w, const float* bias, float* y, int N,
                                                 int H, int W) {
  const int Ho = 2 * H;
  const int Wo = 2 * W;
  const int64_t total = static_cast<int64_t>(N) * 3 * Ho * Wo;
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int ox = static_cast<int>(i % Wo);
    const int oy = static_cast<int>((i / Wo) % Ho);
    const int c = static_cast<int>((i / (static_cast<int64_t>(Wo) * Ho)) % 3);
    const int64_t n = i / (static_cast<int64_t>(Wo) * Ho * 3);
    const int iy = oy / 2;
    const int ix = ox / 2;
    const int p = 2 * (oy % 2) + (ox % 2);
    float sum = 0.0f;
    if (iy < H && ix < W) {
      VARNIX_UNROLL
      for (int j = 0; j < 4; ++j) {
        const int ci = 4 * c + j;
        sum = __fmaf_rn(x[((n * 12 + ci) * H + iy) * W + ix], w[ci * 4 + p], sum);
      }
    }
    if (bias != nullptr) sum += bias[c];
    y[i] = sum;
  }
}

void Validate(const DeviceTensor& input, const DeviceTensor& output, const ConvTranspose2dParams& p) {
  constexpr const char* kOp = "ConvTranspose2d";
  detail::RequireContiguousNchw(input, kOp);
  detail::RequireContiguousNchw(output, kOp);
  const auto fail = [](const char* what) { throw std::runtime_error(std::string(kOp) + ": " + what); };
  if (p.in_channels <= 0 || p.out_channels <= 0) fail("invalid channel counts");
  if (p.kernel_h <= 0 || p.kernel_w <= 0 || p.stride_h <= 0 || p.stride_w <= 0) fail("invalid kernel/stride");
  if (p.pad_h < 0 || p.pad_w < 0) fail("negative padding");
  if (p.output_padding_h < 0 || p.output_padding_w < 0) fail("negative output_padding");
  if (p.dilation <= 0) fail("dilation must be >= 1");
  if (p.groups <= 0) fail("groups must be >= 1");
  if (p.in_channels % p.groups != 0 || p.out_channels % p.groups != 0)
    fail("in/out channels must be divisible by groups");
  if (p.weight == nullptr) fail("null weight pointer");
  if (input.shape[1] != p.in_channels) fail("input channels mismatch params.in_channels");
  if (input.shape[0] != output.shape[0]) fail("batch mismatch between input and output");
  if (output.shape[1] != p.out_channels) fail("output channels mismatch params.out_channels");
  const auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1, 1 << 30)); };
  detail::RequireOutputSize(output, ConvTranspose2dOutputHeight(clamp(input.shape[2]), p),
                            ConvTranspose2dOutputWidth(clamp(input.shape[3]), p), kOp);
}

bool IsMosaicUnpack(const ConvTranspose2dParams& p) {
  return p.in_channels == 12 && p.out_channels == 3 && p.groups == 3 && p.kernel_h == 2 && p.kernel_w == 2 &&
         p.stride_h == 2 && p.stride_w == 2 && p.pad_h == 0 && p.pad_w == 0 && p.output_padding_h == 0 &&
         p.output_padding_w == 0 && p.dilation == 1;
}

}  // namespace

void ConvTranspose2d(const DeviceTensor& input, DeviceTensor& output, const ConvTranspose2dParams& p,
                     CUstream_st* stream, WorkspacePool* /*pool*/) {
  Validate(input, output, p);
  const int64_t outputs = output.Numel();
  if (outputs == 0) return;
  const dim3 grid(ChooseGridSize(outputs, kGridStrideThreads));
  const dim3 block(kGridStrideThreads);
  cudaStream_t st = ResolveStream(stream);
  const int N = static_cast<int>(input.shape[0]);
  const int H = static_cast<int>(input.shape[2]);
  const int W = static_cast<int>(input.shape[3]);
  if (IsMosaicUnpack(p)) {
    CheckCuda(gpu::launch(ConvTransposeUnpackMosaickKernel, grid, block, 0, st, input.data, p.weight, p.bias,
                          output.data, N, H, W),
              "ConvTransposeUnpackMosaickKernel launch");
    return;
  }
  const TransposeShape s{N,
                         p.in_channels,
                         H,
                         W,
                         p.out_channels,
                         static_cast<int>(output.shape[2]),
                         static_cast<int>(output.shape[3]),
                         p.kernel_h,
                         p.kernel_w,
                         p.stride_h,
                         p.stride_w,
                         p.pad_h,
                         p.pad_w,
                         p.dilation,
                         p.groups};
  CheckCuda(gpu::launch(ConvTranspose2dDirectKernel, grid, block, 0, st, input.data, p.weight, p.bias, output.data, s),
            "ConvTranspose2dDirectKernel launch");
}

int ConvTranspose2dOutputSize(int input, int padding, int dilation, int kernel, int stride, int output_padding) {
  if (input < 0 || padding < 0 || dilation <= 0 || kernel <= 0 || stride <= 0 || output_padding < 0 ||
      output_padding >= stride) {
    return -1;
  }
  const int64_t size = int64_t{output_padding} + int64_t{dilation} * (kernel - 1) + int64_t{stride} * (input - 1) -
                       2 * int64_t{padding} + 1;
  return static_cast<int>(std::clamp<int64_t>(size, INT32_MIN, INT32_MAX));
}

int ConvTranspose2dOutputHeight(int input_height, const ConvTranspose2dParams& p) {
  return ConvTranspose2dOutputSize(input_height, p.pad_h, p.dilation, p.kernel_h, p.stride_h, p.output_padding_h);
}

int ConvTranspose2dOutputWidth(int input_width, const ConvTranspose2dParams& p) {
  return ConvTranspose2dOutputSize(input_width, p.pad_w, p.dilation, p.kernel_w, p.stride_w, p.output_padding_w);
}

}  // namespace varnix::cuda::nn
