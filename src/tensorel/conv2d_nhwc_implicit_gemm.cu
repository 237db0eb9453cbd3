// The 32-channel NHWC trunk convolution as an implicit GEMM. The cuda backend instantiates exactly one
// CUTLASS configuration; the host backend, where CUTLASS cannot run, launches a project kernel with the
// same checks, messages and launch geometry.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "include/gpu/cuda_portability.h"
#include "tensorel/conv2d.h"
#include "tensorel/relu.h"

#if defined(VARNIX_GPU_BACKEND_CUDA)
#include <cutlass/conv/conv2d_problem_size.h>
#include <cutlass/conv/device/implicit_gemm_convolution.h>
#include <cutlass/conv/kernel/default_conv2d_fprop.h>
#include <cutlass/cutlass.h>
#include <cutlass/epilogue/thread/linear_combination_relu.h>
#include <cutlass/gemm/threadblock/threadblock_swizzle.h>
#endif

namespace varnix::cuda::nn {
namespace {

constexpr int kChannels = 32;
constexpr int kTilePixels = 128;   // threadblock tile M
constexpr int kTileChannels = 32;  // threadblock tile N
constexpr int kThreads = 64;       // two warps of 64 x 32
constexpr int kSharedBytes = 10752;

// The status codes and texts of the implicit-GEMM library, so that both backends report alike.
enum class GemmStatus : int {
  kSuccess = 0,
  kErrorInvalidProblem = 4,
  kErrorInternal = 7,
};

const char* GemmStatusText(int status) {
  switch (status) {
    case 0: return "Success";
    case 1: return "Error Misaligned Operand";
    case 2: return "Error Invalid Data Type";
    case 3: return "Error Invalid Layout";
    case 4: return "Error Invalid Problem";
    case 5: return "Error Not Supported";
    case 6: return "Error Workspace Null";
    case 7: return "Error Internal";
    case 8: return "Error Architecture Mismatch";
    case 9: return "Error Insufficient Driver";
    case 10: return "Error Memory Allocation failed";
    default: return "Invalid status";
  }
}

void CheckStatus(int status, const char* step) {
  if (status != 0) throw std::runtime_error(std::string(step) + ": " + GemmStatusText(status));
}

// Tensors of 2^31 bytes or more cannot be addressed by the kernel's 32-bit offsets.
bool WithinLimits(int N, int H, int W) {
  constexpr int64_t kMaxBytes = std::numeric_limits<int32_t>::max();
  const int64_t element_bytes = sizeof(float) * kChannels;
  const int64_t activation = int64_t{N} * H * W * element_bytes;
  const int64_t filter = int64_t{kChannels} * 9 * element_bytes;
  const int64_t output = int64_t{N} * (H - 2) * (W - 2) * element_bytes;
  const int64_t grid_n = (kChannels + kTileChannels - 1) / kTileChannels;
  return activation <= kMaxBytes && filter <= kMaxBytes && output <= kMaxBytes && grid_n < 65536;
}

#if defined(VARNIX_GPU_BACKEND_CUDA)

using EpilogueOp =
    cutlass::epilogue::thread::LinearCombinationRelu<float, 1, float, float,
                                                     cutlass::epilogue::thread::ScaleType::NoBetaScaling>;
using TrunkFpropKernel = typename cutlass::conv::kernel::DefaultConv2dFprop<
    float, cutlass::layout::TensorNHWC, float, cutlass::layout::TensorNHWC, float, cutlass::layout::TensorNHWC, float,
    cutlass::arch::OpClassSimt, cutlass::arch::Sm50, cutlass::gemm::GemmShape<kTilePixels, kTileChannels, 8>,
    cutlass::gemm::GemmShape<64, 32, 8>, cutlass::gemm::GemmShape<1, 1, 1>, EpilogueOp,
    cutlass::gemm::threadblock::GemmIdentityThreadblockSwizzle<1>, 2, cutlass::arch::OpMultiplyAdd,
    cutlass::conv::IteratorAlgorithm::kOptimized, cutlass::conv::StrideSupport::kUnity, 1, 1>::Kernel;
using TrunkFprop = cutlass::conv::device::ImplicitGemmConvolution<TrunkFpropKernel>;

static_assert(sizeof(typename TrunkFpropKernel::SharedStorage) == kSharedBytes);
static_assert(TrunkFpropKernel::kThreadCount == kThreads);

void Run(const float* input, float* output, const float* weight, const float* bias, int N, int H, int W,
         cudaStream_t stream) {
  // The long constructor: the short one silently pads by R/2.
  const cutlass::conv::Conv2dProblemSize problem(N, H, W, kChannels, kChannels, 3, 3, H - 2, W - 2, 0, 0, 1, 1, 1, 1,
                                                 cutlass::conv::Mode::kCrossCorrelation, 1, 1);
  using Layout = cutlass::layout::TensorNHWC;
  const Layout activation_layout = Layout::packed({N, H, W, kChannels});
  const Layout filter_layout = Layout::packed({kChannels, 3, 3, kChannels});
  const Layout output_layout = Layout::packed({N, H - 2, W - 2, kChannels});
  // Every pixel reads the same bias vector: the source tensor has all strides 0.
  const Layout bias_layout{typename Layout::Stride(0)};
  typename TrunkFprop::Arguments arguments(problem, {const_cast<float*>(input), activation_layout},
                                           {const_cast<float*>(weight), filter_layout},
                                           {const_cast<float*>(bias), bias_layout}, {output, output_layout}, {1.0f});

  cutlass::Status status = TrunkFprop::can_implement(arguments);
  if (status == cutlass::Status::kSuccess && !WithinLimits(N, H, W)) status = cutlass::Status::kErrorInvalidProblem;
  CheckStatus(static_cast<int>(status), "CUTLASS Conv2d can_implement");
  TrunkFprop operation;
  CheckStatus(static_cast<int>(operation.initialize(arguments, nullptr, stream)), "CUTLASS Conv2d initialize");
  CheckStatus(static_cast<int>(operation.run(stream)), "CUTLASS Conv2d launch");
}

#else

constexpr int kStagedTaps = 2;  // taps of the filter that fit the shared memory at once
static_assert(kStagedTaps * kChannels * kChannels * sizeof(float) <= kSharedBytes);

// Block b computes output pixels 128 b .. 128 b + 127 for all 32 channels; each of the 64 threads owns
// two of them and keeps 2 x 32 accumulators. The filter passes through shared memory two taps at a
// time, transposed to [tap][c][k] so that one input value meets 32 consecutive filter values.
__global__ void ImplicitGemmTrunkKernel(const float* input, float* output, const float* weight, const float* bias,
                                        int N, int H, int W) {
  extern __shared__ __align__(16) float staged[];  // [kStagedTaps][c][k]
  const int Ho = H - 2;
  const int Wo = W - 2;
  const int64_t pixels = int64_t{N} * Ho * Wo;
  const int t = static_cast<int>(threadIdx.x);
  constexpr int kPixelsPerThread = kTilePixels / kThreads;

  const float* source[kPixelsPerThread];
  int64_t pixel[kPixelsPerThread];
  VARNIX_UNROLL_FULL
  for (int i = 0; i < kPixelsPerThread; ++i) {
    pixel[i] = int64_t{blockIdx.x} * kTilePixels + t + i * kThreads;
    // A pixel past the end computes on the first one and is not stored.
    const int64_t p = pixel[i] < pixels ? pixel[i] : 0;
    const int64_t n = p / (int64_t{Ho} * Wo);
    const int oy = static_cast<int>((p / Wo) % Ho);
    const int ox = static_cast<int>(p % Wo);
    source[i] = input + ((n * H + oy) * W + ox) * kChannels;
  }

  float acc[kPixelsPerThread][kChannels];
  VARNIX_UNROLL_FULL
  for (int i = 0; i < kPixelsPerThread; ++i) {
    VARNIX_UNROLL_FULL
    for (int k = 0; k < kChannels; ++k) acc[i][k] = 0.0f;
  }

  for (int tap0 = 0; tap0 < 9; tap0 += kStagedTaps) {
    const int taps = 9 - tap0 < kStagedTaps ? 9 - tap0 : kStagedTaps;
    if (tap0 != 0) __syncthreads();  // every thread is done with the previous taps
    for (int e = t; e < taps * kChannels * kChannels; e += kThreads) {
      const int tap = e / (kChannels * kChannels);
      const int k = e / kChannels % kChannels;
      const int c = e % kChannels;
      staged[(tap * kChannels + c) * kChannels + k] = weight[(k * 9 + tap0 + tap) * kChannels + c];
    }
    __syncthreads();
    for (int tap = 0; tap < taps; ++tap) {
      const int64_t offset = (int64_t{(tap0 + tap) / 3} * W + (tap0 + tap) % 3) * kChannels;
      const float* tap_weights = staged + tap * kChannels * kChannels;
      for (int c = 0; c < kChannels; ++c) {
        VARNIX_UNROLL_FULL
        for (int i = 0; i < kPixelsPerThread; ++i) {
          const float v = source[i][offset + c];
          VARNIX_UNROLL_FULL
          for (int k = 0; k < kChannels; ++k) acc[i][k] = __fmaf_rn(v, tap_weights[c * kChannels + k], acc[i][k]);
        }
      }
    }
  }

  for (int i = 0; i < kPixelsPerThread; ++i) {
    if (pixel[i] >= pixels) continue;
    float* y = output + pixel[i] * kChannels;
    for (int k = 0; k < kChannels; ++k) y[k] = Relu(acc[i][k] + bias[k]);
  }
}

void Run(const float* input, float* output, const float* weight, const float* bias, int N, int H, int W,
         cudaStream_t stream) {
  CheckStatus(static_cast<int>(WithinLimits(N, H, W) ? GemmStatus::kSuccess : GemmStatus::kErrorInvalidProblem),
              "CUTLASS Conv2d can_implement");
  const int64_t pixels = int64_t{N} * (H - 2) * (W - 2);
  const dim3 grid(static_cast<unsigned>((pixels + kTilePixels - 1) / kTilePixels),
                  (kChannels + kTileChannels - 1) / kTileChannels, 1);
  const cudaError_t error = gpu::launch(ImplicitGemmTrunkKernel, grid, dim3(kThreads), kSharedBytes, stream, input,
                                        output, weight, bias, N, H, W);
  CheckStatus(static_cast<int>(error == cudaSuccess ? GemmStatus::kSuccess : GemmStatus::kErrorInternal),
              "CUTLASS Conv2d launch");
}

#endif

}  // namespace

void Conv2d3x3NhwcCutlassBiasRelu(const float* input, float* output, const float* weight, const float* bias, int N,
                                  int H, int W, int C, CUstream_st* stream) {
  if (input == nullptr || output == nullptr || weight == nullptr || bias == nullptr || N <= 0 || H <= 2 || W <= 2 ||
      C != kChannels) {
    throw std::runtime_error("Conv2d3x3NhwcCutlassBiasRelu: expected valid C=32 NHWC tensors");
  }
  Run(input, output, weight, bias, N, H, W, ResolveStream(stream));
}

}  // namespace varnix::cuda::nn
