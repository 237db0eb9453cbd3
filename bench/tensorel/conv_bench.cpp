// Each convolution family on the host device backend against a naive single-threaded loop over the
// same problem, in GFLOP/s of wall time (2 flops per multiply-add; the kernels run on every core). A ratio
// line per family compares the times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/device_floats.h"
#include "common/ratio_report.h"
#include "include/gpu/device_tensor.h"
#include "tensorel/conv2d.h"
#include "tensorel/conv_transpose2d.h"

namespace varnix::cuda::nn {
namespace {

using ::varnix::bench::Random;
using ::varnix::bench::Upload;

// The counter value is the GFLOP of one iteration, 2 flops per multiply-add;
// kIsIterationInvariantRate multiplies it by the iteration count and divides by the elapsed time.
// Every registration uses UseRealTime, so that time is wall time. For kPointwiseSmall, 1,179,648
// multiply-adds give 0.00236 GFLOP per iteration.
void SetFlops(benchmark::State& state, double multiply_adds) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * multiply_adds * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// One NCHW convolution problem; the naive loop is the textbook definition.
struct NchwProblem {
  // Field order matters for the brace-initialised constants below. Both loops read x as N*C*H*W, w
  // as Co*C*k*k and y as N*Co*Ho*Wo, with one square k, stride and pad used on both axes.
  int N, C, H, W, Co, k, stride, pad;
  // Integer division drops any partial last window. kStride2 gives (128 - 2) / 2 + 1 = 64, kDirect
  // (64 + 2 - 3) / 1 + 1 = 64, and kTiled3x3 96 - 3 + 1 = 94.
  int Ho() const { return (H + 2 * pad - k) / stride + 1; }
  int Wo() const { return (W + 2 * pad - k) / stride + 1; }
  // Converting N to double first makes the whole product double, so it cannot overflow int.
  // kTiled3x3 gives 24 * 94 * 94 * 24 * 9 = 45,805,824.
  double MultiplyAdds() const { return double(N) * Co * Ho() * Wo() * C * k * k; }
};

// Fields are {N, C, H, W, Co, k, stride, pad}. Only kDirect pads; the others are valid
// convolutions.
constexpr NchwProblem kPointwiseSmall{1, 24, 128, 128, 3, 1, 1, 0};
constexpr NchwProblem kPointwiseTiled{1, 24, 128, 128, 16, 1, 1, 0};
constexpr NchwProblem kStride2{1, 24, 128, 128, 24, 2, 2, 0};
constexpr NchwProblem kTiled3x3{1, 24, 96, 96, 24, 3, 1, 0};
constexpr NchwProblem kDirect{1, 8, 64, 64, 8, 3, 1, 1};

// Random is called with the same sizes and second arguments as in BM_Conv2dNaive, so both runs see
// the same data. y is sized from Ho() and Wo(), which must match the output tensor's shape.
void BM_Conv2d(benchmark::State& state, NchwProblem p) {
  auto x = Upload(Random(size_t(p.N) * p.C * p.H * p.W, 1));
  auto w = Upload(Random(size_t(p.Co) * p.C * p.k * p.k, 2));
  auto b = Upload(Random(p.Co, 3));
  DeviceBuffer<float> y(size_t(p.N) * p.Co * p.Ho() * p.Wo());
  Conv2dParams params;
  params.in_channels = p.C;
  params.out_channels = p.Co;
  params.kernel_h = params.kernel_w = p.k;
  params.stride_h = params.stride_w = p.stride;
  params.pad_h = params.pad_w = p.pad;
  params.weight = w.get();
  params.bias = b.get();
  // These are contiguous NCHW views over the device buffers; the shapes given here are the ones
  // the kernel works on.
  const DeviceTensor input = DeviceTensor::Contiguous(x.data(), {p.N, p.C, p.H, p.W});
  DeviceTensor output = DeviceTensor::Contiguous(y.data(), {p.N, p.Co, p.Ho(), p.Wo()});
  for (auto _ : state) {
    Conv2dBiasRelu(input, output, params, nullptr, nullptr);
    // Marking the output as used keeps the call's result observable inside the timed loop.
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, p.MultiplyAdds());
}

void BM_Conv2dNaive(benchmark::State& state, NchwProblem p) {
  const auto x = Random(size_t(p.N) * p.C * p.H * p.W, 1);
  const auto w = Random(size_t(p.Co) * p.C * p.k * p.k, 2);
  const auto b = Random(p.Co, 3);
  std::vector<float> y(size_t(p.N) * p.Co * p.Ho() * p.Wo());
  for (auto _ : state) {
    for (int n = 0; n < p.N; ++n)
      for (int o = 0; o < p.Co; ++o)
        for (int oy = 0; oy < p.Ho(); ++oy)
          for (int ox = 0; ox < p.Wo(); ++ox) {
            // Each output starts from its bias; the ReLU is applied only when the value is stored.
            float sum = b[o];
            for (int c = 0; c < p.C; ++c)
              for (int ky = 0; ky < p.k; ++ky)
                for (int kx = 0; kx < p.k; ++kx) {
                  // These are the input coordinates under this tap. For kDirect, oy = 0 and ky = 0
                  // give iy = -1, so the tap is skipped and the padding acts as zeros.
                  const int iy = oy * p.stride - p.pad + ky, ix = ox * p.stride - p.pad + kx;
                  if (iy < 0 || iy >= p.H || ix < 0 || ix >= p.W) continue;
                  sum += x[((size_t(n) * p.C + c) * p.H + iy) * p.W + ix] *
                         w[((size_t(o) * p.C + c) * p.k + ky) * p.k + kx];
                }
            // Negative sums are clamped to 0, which is the ReLU half of the bias-ReLU kernel being
            // compared.
            y[((size_t(n) * p.Co + o) * p.Ho() + oy) * p.Wo() + ox] = sum > 0.0f ? sum : 0.0f;
          }
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, p.MultiplyAdds());
}

// The NHWC trunk layers: valid 3x3, C in = C out.
using TrunkEntry = void (*)(const float*, float*, const float*, const float*, int, int, int, int, CUstream_st*);
// Each trunk case is one 96 x 96 image, and the valid 3x3 output is 94 x 94.
constexpr int kTrunkSize = 96;

// For C = 24 this is 94 * 94 * 24 * 24 * 9 = 45,805,824 multiply-adds; for C = 32 it is
// 81,432,576.
double TrunkMultiplyAdds(int C) { return double(kTrunkSize - 2) * (kTrunkSize - 2) * C * C * 9; }

// The entry is called with input, output, weight and bias pointers, then 1, the height, the width,
// C and a null pointer. BM_TrunkNaive reads its data in NHWC order.
void BM_Trunk(benchmark::State& state, TrunkEntry entry, int C) {
  auto x = Upload(Random(size_t(kTrunkSize) * kTrunkSize * C, 4));
  auto w = Upload(Random(size_t(C) * C * 9, 5));
  auto b = Upload(Random(C, 6));
  // 94 * 94 * C floats, with no border kept.
  DeviceBuffer<float> y(size_t(kTrunkSize - 2) * (kTrunkSize - 2) * C);
  for (auto _ : state) {
    entry(x.get(), y.data(), w.get(), b.get(), 1, kTrunkSize, kTrunkSize, C, nullptr);
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, TrunkMultiplyAdds(C));
}

void BM_TrunkNaive(benchmark::State& state, int C) {
  // The second arguments match BM_Trunk's 4, 5 and 6, so both runs see the same data.
  const int H = kTrunkSize, W = kTrunkSize, Ho = H - 2, Wo = W - 2;
  const auto x = Random(size_t(H) * W * C, 4);
  const auto w = Random(size_t(C) * C * 9, 5);  // OIHW
  const auto b = Random(C, 6);
  std::vector<float> y(size_t(Ho) * Wo * C);
  for (auto _ : state) {
    for (int oy = 0; oy < Ho; ++oy)
      for (int ox = 0; ox < Wo; ++ox)
        for (int o = 0; o < C; ++o) {
          float sum = b[o];
          for (int c = 0; c < C; ++c)
            for (int ky = 0; ky < 3; ++ky)
              for (int kx = 0; kx < 3; ++kx)
                sum += x[((size_t(oy) + ky) * W + ox + kx) * C + c] * w[((size_t(o) * C + c) * 3 + ky) * 3 + kx];
          y[(size_t(oy) * Wo + ox) * C + o] = sum > 0.0f ? sum : 0.0f;
        }
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, TrunkMultiplyAdds(C));
}

// Transposed convolution: the mosaic fast path (12 -> 3, groups 3, 2x2 stride 2) and a general case.
struct TransposeProblem {
  int C, H, W, Co, k, stride, groups;
  // There is no padding. kMosaic gives (128 - 1) * 2 + 2 = 256, and kTransposeDirect gives 47 * 2
  // + 3 = 97.
  int Ho() const { return (H - 1) * stride + k; }
  int Wo() const { return (W - 1) * stride + k; }
  // This count is exact when k equals stride, because each input then feeds disjoint k x k
  // patches. For kMosaic it is 3 * 256 * 256 * 4 * 4 / 4 = 786,432, the same as the naive loop's
  // 12 * 128 * 128 * 1 * 4 updates.
  double MultiplyAdds() const { return double(Co) * Ho() * Wo() * (C / groups) * k * k / (stride * stride); }
};

// Fields are {C, H, W, Co, k, stride, groups}. With 12 inputs in 3 groups, each group maps 4 input
// channels to 1 output channel.
constexpr TransposeProblem kMosaic{12, 128, 128, 3, 2, 2, 3};
constexpr TransposeProblem kTransposeDirect{8, 48, 48, 8, 3, 2, 1};

void BM_ConvTranspose(benchmark::State& state, TransposeProblem p) {
  auto x = Upload(Random(size_t(p.C) * p.H * p.W, 7));
  // Weights are C x (Co / groups) x k x k, which is the order the naive loop indexes.
  auto w = Upload(Random(size_t(p.C) * (p.Co / p.groups) * p.k * p.k, 8));
  DeviceBuffer<float> y(size_t(p.Co) * p.Ho() * p.Wo());
  ConvTranspose2dParams params;
  params.in_channels = p.C;
  params.out_channels = p.Co;
  params.kernel_h = params.kernel_w = p.k;
  params.stride_h = params.stride_w = p.stride;
  params.groups = p.groups;
  params.weight = w.get();
  const DeviceTensor input = DeviceTensor::Contiguous(x.data(), {1, p.C, p.H, p.W});
  DeviceTensor output = DeviceTensor::Contiguous(y.data(), {1, p.Co, p.Ho(), p.Wo()});
  for (auto _ : state) {
    ConvTranspose2d(input, output, params, nullptr, nullptr);
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, p.MultiplyAdds());
}

void BM_ConvTransposeNaive(benchmark::State& state, TransposeProblem p) {
  // For kMosaic, cin_g = 4 and cout_g = 1. Input channel c writes only into output group c /
  // cin_g.
  const int cin_g = p.C / p.groups, cout_g = p.Co / p.groups;
  const auto x = Random(size_t(p.C) * p.H * p.W, 7);
  const auto w = Random(size_t(p.C) * cout_g * p.k * p.k, 8);
  std::vector<float> y(size_t(p.Co) * p.Ho() * p.Wo());
  for (auto _ : state) {
    // The loop scatters with +=, so without this reset each iteration would add onto the previous
    // one's result.
    std::fill(y.begin(), y.end(), 0.0f);
    // Each input pixel adds a k x k patch at (iy * stride, ix * stride). Patches from neighbouring
    // pixels overlap when k > stride, as in kTransposeDirect.
    for (int c = 0; c < p.C; ++c)
      for (int iy = 0; iy < p.H; ++iy)
        for (int ix = 0; ix < p.W; ++ix)
          for (int ol = 0; ol < cout_g; ++ol)
            for (int ky = 0; ky < p.k; ++ky)
              for (int kx = 0; kx < p.k; ++kx)
                y[((size_t(c / cin_g) * cout_g + ol) * p.Ho() + iy * p.stride + ky) * p.Wo() + ix * p.stride + kx] +=
                    x[(size_t(c) * p.H + iy) * p.W + ix] * w[((size_t(c) * cout_g + ol) * p.k + ky) * p.k + kx];
    benchmark::DoNotOptimize(y.data());
  }
  SetFlops(state, p.MultiplyAdds());
}

// Each device run is registered next to its naive twin under the same capture name. UseRealTime
// adds the "/real_time" suffix, and main's pair names depend on it.
BENCHMARK_CAPTURE(BM_Conv2d, pointwise_small_cout, kPointwiseSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Conv2dNaive, pointwise_small_cout, kPointwiseSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Conv2d, pointwise_tiled, kPointwiseTiled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Conv2dNaive, pointwise_tiled, kPointwiseTiled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Conv2d, stride2x2, kStride2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Conv2dNaive, stride2x2, kStride2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Conv2d, tiled3x3, kTiled3x3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Conv2dNaive, tiled3x3, kTiled3x3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Conv2d, direct_padded, kDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Conv2dNaive, direct_padded, kDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
// The trunk entry point and its channel count are captured together. The naive twin takes only the
// count.
BENCHMARK_CAPTURE(BM_Trunk, nhwc24, Conv2d3x3NhwcBiasRelu, 24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TrunkNaive, nhwc24, 24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Trunk, implicit_gemm32, Conv2d3x3NhwcCutlassBiasRelu, 32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TrunkNaive, implicit_gemm32, 32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvTranspose, mosaic, kMosaic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvTransposeNaive, mosaic, kMosaic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvTranspose, direct, kTransposeDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvTransposeNaive, direct, kTransposeDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnix::cuda::nn

// Reported name of a run: the kernels use every core, so all runs are timed in wall time.
std::string Run(const char* family) { return std::string(family) + "/real_time"; }

// Each pair holds a label, the numerator run's full name and the denominator run's full name. A
// family listed here must match a BENCHMARK_CAPTURE name exactly.
int main(int argc, char** argv) {
  std::vector<varnix::bench::RatioPair> pairs;
  for (const char* family : {"pointwise_small_cout", "pointwise_tiled", "stride2x2", "tiled3x3", "direct_padded"}) {
    pairs.push_back(
        {std::string("conv2d ") + family + " vs naive", "BM_Conv2d/" + Run(family), "BM_Conv2dNaive/" + Run(family)});
  }
  for (const char* family : {"nhwc24", "implicit_gemm32"}) {
    pairs.push_back(
        {std::string("trunk ") + family + " vs naive", "BM_Trunk/" + Run(family), "BM_TrunkNaive/" + Run(family)});
  }
  for (const char* family : {"mosaic", "direct"}) {
    pairs.push_back({std::string("conv_transpose2d ") + family + " vs naive", "BM_ConvTranspose/" + Run(family),
                     "BM_ConvTransposeNaive/" + Run(family)});
  }
  // The pairs and the command line are passed on together, and its status becomes the exit code.
  return varnix::bench::RunWithRatios(argc, argv, pairs);
}
