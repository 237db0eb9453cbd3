// The element-wise operators on the host device backend against a single-threaded loop over the same
// floats, contiguous (the vector kernel) and through a transposed view (the strided kernel). A ratio line
// per case compares the wall times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/device_floats.h"
#include "common/ratio_report.h"
#include "include/gpu/device_tensor.h"
#include "tensorel/elementwise.h"

namespace varnix::cuda::nn {
namespace {

using ::varnix::bench::Random;
using ::varnix::bench::Upload;

constexpr int kSide = 2048;
constexpr int64_t kCount = int64_t{kSide} * kSide;

// kSide x kSide over the buffer, row-major or (transposed) column-major.
DeviceTensor View(DeviceBuffer<float>& buffer, bool transposed) {
  DeviceTensor view = DeviceTensor::Contiguous(buffer.data(), {kSide, kSide});
  if (transposed) std::swap(view.strides[0], view.strides[1]);
  return view;
}

// Bytes read and written per iteration: the operands and the output.
void SetBytes(benchmark::State& state, int operands) {
  state.SetBytesProcessed(state.iterations() * kCount * static_cast<int64_t>(sizeof(float)) * (operands + 1));
}

// Relu reads one operand, Mul two; the first one may be seen transposed.
void BM_Operator(benchmark::State& state, int operands, bool transposed) {
  auto a = Upload(Random(kCount, 1));
  auto b = Upload(Random(kCount, 2));
  DeviceBuffer<float> y(static_cast<std::size_t>(kCount));
  const DeviceTensor in_a = View(a, transposed);
  const DeviceTensor in_b = View(b, false);
  DeviceTensor out = View(y, false);
  for (auto _ : state) {
    if (operands == 1) {
      Relu(in_a, out, nullptr);
    } else {
      Mul(in_a, in_b, out, nullptr);
    }
    cudaDeviceSynchronize();
  }
  SetBytes(state, operands);
}

// The same walk over host memory on one thread.
void BM_Naive(benchmark::State& state, int operands, bool transposed) {
  const std::vector<float> a = Random(kCount, 1);
  const std::vector<float> b = Random(kCount, 2);
  std::vector<float> y(a.size());
  const auto walk = [&](auto op) {
    for (int r = 0; r < kSide; ++r) {
      for (int c = 0; c < kSide; ++c) {
        const int i = r * kSide + c;
        y[i] = op(transposed ? a[c * kSide + r] : a[i], i);
      }
    }
  };
  for (auto _ : state) {
    if (operands == 1) {
      walk([](float v, int) { return std::max(v, 0.0f); });
    } else {
      walk([&](float v, int i) { return v * b[i]; });
    }
    benchmark::DoNotOptimize(y.data());
  }
  SetBytes(state, operands);
}

BENCHMARK_CAPTURE(BM_Operator, Relu_contiguous, 1, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Naive, Relu_contiguous, 1, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Operator, Relu_strided, 1, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Naive, Relu_strided, 1, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Operator, Mul_contiguous, 2, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Naive, Mul_contiguous, 2, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Operator, Mul_strided, 2, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Naive, Mul_strided, 2, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnix::cuda::nn

int main(int argc, char** argv) {
  std::vector<varnix::bench::RatioPair> pairs;
  for (const char* op : {"Relu", "Mul"}) {
    for (const char* layout : {"contiguous", "strided"}) {
      const std::string run = std::string("/") + op + "_" + layout + "/real_time";
      pairs.push_back({std::string(op) + " " + layout + " vs naive", "BM_Operator" + run, "BM_Naive" + run});
    }
  }
  return varnix::bench::RunWithRatios(argc, argv, pairs);
}
