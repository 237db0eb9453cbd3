// The host device backend: launch overhead, barrier cost, and the tiled 3x3 NHWC convolution on one
// and two workers against single-thread loops over the same data: the naive loop (one output value at
// a time, as the formula reads; goal: two workers at least 1.5x faster) and a loop ordered for the
// vectorizer (output channels innermost), which shows what the fibers cost against the best plain
// CPU code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "../common/ratio_report.h"
#include "gpu_host/host_runtime.h"
#include "gpu_host/test_kernels.h"
#include "gpu_host/tiled_conv.h"

namespace {

using varnix::gpu_host_test::kConvChannels;
constexpr int C = kConvChannels;
constexpr int kHeight = 130;
constexpr int kWidth = 258;

struct ConvData {
  std::vector<float> input, weights, bias;
  float* device_input = nullptr;
  float* device_output = nullptr;
  float* device_weights = nullptr;
  float* device_bias = nullptr;

  ConvData() : input(kHeight * kWidth * C), weights(9 * C * C), bias(C) {
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> values(-1.0f, 1.0f);
    for (float& v : input) v = values(generator);
    for (float& v : weights) v = values(generator) * 0.2f;
    for (float& v : bias) v = values(generator);
    Upload(&device_input, input);
    Upload(&device_weights, weights);
    Upload(&device_bias, bias);
    cudaMalloc(&device_output, sizeof(float) * (kHeight - 2) * (kWidth - 2) * C);
  }
  ~ConvData() {
    for (float* p : {device_input, device_output, device_weights, device_bias}) cudaFree(p);
  }
  static void Upload(float** device, const std::vector<float>& host) {
    cudaMalloc(device, sizeof(float) * host.size());
    cudaMemcpy(*device, host.data(), sizeof(float) * host.size(), cudaMemcpyHostToDevice);
  }
};

ConvData& Data() {
  static ConvData data;
  return data;
}

// The convolution as the formula reads, one output value at a time: weights [c][ky][kx][o], bias, ReLU.
void NaiveConv(const ConvData& d, std::vector<float>& output) {
  const int out_h = kHeight - 2;
  const int out_w = kWidth - 2;
  for (int y = 0; y < out_h; ++y) {
    for (int x = 0; x < out_w; ++x) {
      for (int o = 0; o < C; ++o) {
        float sum = d.bias[o];
        for (int ky = 0; ky < 3; ++ky) {
          for (int kx = 0; kx < 3; ++kx) {
            for (int c = 0; c < C; ++c) {
              sum += d.input[((y + ky) * kWidth + x + kx) * C + c] * d.weights[((c * 3 + ky) * 3 + kx) * C + o];
            }
          }
        }
        output[(y * out_w + x) * C + o] = std::max(sum, 0.0f);
      }
    }
  }
}

// The same with the output channels innermost, so all 24 sums of a pixel advance together in vectors.
void VectorizedConv(const ConvData& d, std::vector<float>& output) {
  const int out_h = kHeight - 2;
  const int out_w = kWidth - 2;
  for (int y = 0; y < out_h; ++y) {
    for (int x = 0; x < out_w; ++x) {
      float acc[C];
      std::copy(d.bias.begin(), d.bias.end(), acc);
      for (int ky = 0; ky < 3; ++ky) {
        for (int kx = 0; kx < 3; ++kx) {
          const float* pixel = &d.input[((y + ky) * kWidth + x + kx) * C];
          for (int c = 0; c < C; ++c) {
            const float* row = &d.weights[((c * 3 + ky) * 3 + kx) * C];
            for (int o = 0; o < C; ++o) acc[o] += pixel[c] * row[o];
          }
        }
      }
      float* destination = &output[(y * out_w + x) * C];
      for (int o = 0; o < C; ++o) destination[o] = std::max(acc[o], 0.0f);
    }
  }
}

template <void (*Loop)(const ConvData&, std::vector<float>&)>
void BM_ConvLoop(benchmark::State& state) {
  const ConvData& d = Data();
  std::vector<float> output((kHeight - 2) * (kWidth - 2) * C);
  for (auto _ : state) {
    Loop(d, output);
    benchmark::DoNotOptimize(output.data());
  }
}

void BM_TiledConv(benchmark::State& state) {
  varnix::gpu_host::SetWorkerCount(static_cast<unsigned>(state.range(0)));
  ConvData& d = Data();
  for (auto _ : state) {
    if (varnix::gpu_host_test::LaunchTiledConv3x3Nhwc24(d.device_input, d.device_output, d.device_weights,
                                                        d.device_bias, 1, kHeight, kWidth, nullptr) != cudaSuccess) {
      state.SkipWithError("launch failed");
      break;
    }
  }
  varnix::gpu_host::SetWorkerCount(0);
}

void BM_LaunchEmpty(benchmark::State& state) {
  varnix::gpu_host::SetWorkerCount(1);
  const dim3 grid(static_cast<unsigned>(state.range(0)));
  const dim3 block(static_cast<unsigned>(state.range(1)));
  for (auto _ : state) {
    if (varnix::gpu_host_test::LaunchEmpty(grid, block) != cudaSuccess) {
      state.SkipWithError("launch failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
  varnix::gpu_host::SetWorkerCount(0);
}

// One block of 64 threads that meet at two barriers: the cost of turning a block into fibers.
void BM_LaunchWithBarriers(benchmark::State& state) {
  varnix::gpu_host::SetWorkerCount(1);
  int* out = nullptr;
  cudaMalloc(&out, sizeof(int) * 64);
  for (auto _ : state) {
    if (varnix::gpu_host_test::LaunchEarlyExit(out, 0, 64) != cudaSuccess) {
      state.SkipWithError("launch failed");
      break;
    }
  }
  cudaFree(out);
  varnix::gpu_host::SetWorkerCount(0);
}

BENCHMARK(BM_ConvLoop<NaiveConv>)->Name("BM_NaiveConvLoop")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvLoop<VectorizedConv>)->Name("BM_VectorizedConvLoop")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TiledConv)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaunchEmpty)->Args({1, 1})->Args({1, 256})->Args({64, 256})->UseRealTime();
BENCHMARK(BM_LaunchWithBarriers)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return varnix::bench::RunWithRatios(
      argc, argv,
      {{"speedup of the tiled kernel on 2 workers over the naive loop (goal >= 1.5)", "BM_NaiveConvLoop/real_time",
        "BM_TiledConv/2/real_time"},
       {"speedup of the tiled kernel on 1 worker over the naive loop", "BM_NaiveConvLoop/real_time",
        "BM_TiledConv/1/real_time"},
       {"speedup of the tiled kernel on 2 workers over the vectorized loop", "BM_VectorizedConvLoop/real_time",
        "BM_TiledConv/2/real_time"},
       {"speedup of 2 workers over 1 worker", "BM_TiledConv/1/real_time", "BM_TiledConv/2/real_time"}});
}
