// The Bayer engine on OpenCL (PoCL on the CPU) against the CUDA engine on the host backend and the same
// network in JAX/XLA on the CPU, all in this run with the same random weights: one student tile (a
// 1086 x 1086 mosaic at an origin outside the frame, 1024 x 1024 linear RGB out) and one whole
// 24-megapixel frame (6000 x 4000), in megapixels of output per second; and the OpenCL tile against its
// network pass alone (the engine's overhead). Each engine call runs to the end of its work (OpenCL: the
// queue finished; host backend: the null stream runs at the call). Run with VARNIX_OPENCL_DEVICE=pthread
// and POCL_CACHE_DIR set; the JAX side needs training/.venv (training/setup.sh) and is skipped without it.
#include <CL/cl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../common/faldera_bench_files.h"
#include "../../common/ratio_report.h"
#include "opencl/context/devicore.h"
#include "opencl/programs/opencl_runtime.h"
#include "tilegate/neural_engine.h"
#include "tilegate/opencl/opencl_neural_engine.h"

namespace {

constexpr int kJaxPasses = 2;
constexpr int kTileFrame = 1100;
const cv::Point kTileOrigin(-32, -32);
constexpr int kFrameRows = 4000;
constexpr int kFrameCols = 6000;

const varnix::RawCfaPattern& Bayer() {
  static const varnix::RawCfaPattern pattern = varnix::FalderaTrainingPattern(varnix::RawCfaKind::Bayer);
  return pattern;
}

cv::Mat RandomCfa(int rows, int cols) {
  cv::Mat host(rows, cols, CV_32FC1);
  cv::theRNG().state = 7;
  cv::randu(host, 0.0f, 1.0f);
  return host;
}

// Megapixels of output per second: a tile's 1024 x 1024, or the frame's output window.
void SetOutputRate(benchmark::State& state, int rows, int cols, bool tile) {
  const double pixels = tile ? 1024.0 * 1024.0
                             : static_cast<double>(varnix::BayerFaldera::OutputHeight(rows, cols)) *
                                   varnix::BayerFaldera::OutputWidth(cols, rows);
  state.counters["MP/s"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void Require(bool ok, const std::string& error) {
  if (!ok) {
    std::fprintf(stderr, "demosaic failed: %s\n", error.c_str());
    std::exit(1);
  }
}

// A random rows x cols mosaic in an OpenCL buffer, and an OpenCL engine of its own over it.
struct OpenClEngine {
  OpenClEngine(int rows, int cols) : host(RandomCfa(rows, cols)) {
    varnix::InitializeOpenClRuntime(varnix::OpenClInitializationOptions{});
    cfa = varnix::opencl::ClDeviceBuffer(host.total() * sizeof(float), "bench cfa");
    cfa.Write(host.ptr<float>(), host.total(), "bench cfa");
    options.cache = &cache;
    options.model_dir = varnix::bench::RandomWeightDirectory();
    options.workspace = &workspace;
  }
  // A student tile (tile true) or the whole frame, run to the end.
  void Run(bool tile) {
    const varnix::OpenCL::OpenClImageView view{cfa.get(), host.cols, host.rows, 1, static_cast<int64_t>(host.cols) * 4};
    const varnix::OpenCL::NeuralDemosaicResult result =
        tile ? varnix::OpenCL::DemosaicStudentTileWithNeuralEngine(view, kTileOrigin, Bayer(), rgb, options)
             : varnix::OpenCL::DemosaicWithNeuralEngine(view, Bayer(), rgb, options);
    Require(result.ok, result.error);
  }

  cv::Mat host;
  varnix::opencl::ClDeviceBuffer cfa;
  varnix::opencl::FalderaModelCache cache;
  varnix::OpenCL::NeuralDemosaicWorkspace workspace;
  varnix::OpenCL::NeuralDemosaicOptions options;
  varnix::OpenCL::OpenClFloatImage rgb;
};

void BM_OpenCl(benchmark::State& state, int rows, int cols, bool tile) {
  OpenClEngine engine(rows, cols);
  engine.Run(tile);  // outside the timing: the network loads, the workspace grows, the kernels are created
  for (auto _ : state) engine.Run(tile);
  SetOutputRate(state, rows, cols, tile);
  state.counters["workspace_bytes"] = static_cast<double>(engine.workspace.OwnedDeviceBytes());
}

// The OpenCL network's pass alone on the tile's packed input: what the engine adds is the difference.
void BM_OpenClForwardAlone(benchmark::State& state) {
  OpenClEngine engine(kTileFrame, kTileFrame);
  engine.Run(true);
  const varnix::opencl::OpenClNetworkInput input{engine.workspace.input_buffer(), 1086, 1086};
  cl_command_queue queue = varnix::Devicore::Instance().Queue();
  for (auto _ : state) {
    engine.cache.Bayer().ForwardHwcChannelsLast(input, engine.rgb.buffer(), engine.rgb.row_pitch(),
                                                engine.workspace.activation_slots(), true);
    clFinish(queue);
  }
  SetOutputRate(state, kTileFrame, kTileFrame, true);
}

// The CUDA engine on the host backend, the same calls.
void BM_HostBackend(benchmark::State& state, int rows, int cols, bool tile) {
  const varnix::gpu::DeviceImage cfa(RandomCfa(rows, cols));
  varnix::FalderaModelCache cache(
      [](const varnix::FalderaLoadOptions&) { return varnix::bench::RandomWeightDirectory(); });
  varnix::CUDA::NeuralDemosaicWorkspace workspace;
  varnix::CUDA::NeuralDemosaicOptions options;
  options.cache = &cache;
  options.workspace = &workspace;
  varnix::gpu::DeviceImage rgb;
  const auto run = [&] {
    const varnix::CUDA::NeuralDemosaicResult result =
        tile ? varnix::CUDA::DemosaicStudentTileWithNeuralEngine(cfa, kTileOrigin, Bayer(), rgb, nullptr, options)
             : varnix::CUDA::DemosaicWithNeuralEngine(cfa, Bayer(), rgb, nullptr, options);
    Require(result.ok, result.error);
  };
  run();
  for (auto _ : state) run();
  SetOutputRate(state, rows, cols, tile);
  state.counters["workspace_bytes"] = static_cast<double>(workspace.OwnedDeviceBytes());
}

// The network alone in JAX on the tile's input or the frame; its own timings of compiled passes.
void BM_Jax(benchmark::State& state, int rows, int cols) {
  varnix::bench::TimeJaxForward(state, "bayer", std::to_string(rows) + "x" + std::to_string(cols), kJaxPasses);
  SetOutputRate(state, rows, cols, false);  // 1086 x 1086 in: the tile's 1024 x 1024 out
}

BENCHMARK_CAPTURE(BM_OpenCl, tile, kTileFrame, kTileFrame, true)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenClForwardAlone)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostBackend, tile, kTileFrame, kTileFrame, true)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Jax, tile, 1086, 1086)->Iterations(kJaxPasses)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenCl, frame_24mp, kFrameRows, kFrameCols, false)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostBackend, frame_24mp, kFrameRows, kFrameCols, false)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Jax, frame_24mp, kFrameRows, kFrameCols)
    ->Iterations(kJaxPasses)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int status = varnix::bench::RunWithRatios(
      argc, argv,
      {{"Bayer tile on OpenCL, engine / its forward pass alone (the engine's overhead)",
        "BM_OpenCl/tile/iterations:3/real_time", "BM_OpenClForwardAlone/iterations:3/real_time"},
       {"Bayer tile, OpenCL time / host backend time (below 1: OpenCL faster)", "BM_OpenCl/tile/iterations:3/real_time",
        "BM_HostBackend/tile/iterations:3/real_time"},
       {"Bayer tile, OpenCL time / JAX time (below 1: OpenCL faster)", "BM_OpenCl/tile/iterations:3/real_time",
        "BM_Jax/tile/iterations:2/manual_time"},
       {"Bayer 24 MP frame, OpenCL time / host backend time (below 1: OpenCL faster)",
        "BM_OpenCl/frame_24mp/iterations:1/real_time", "BM_HostBackend/frame_24mp/iterations:1/real_time"},
       {"Bayer 24 MP frame, OpenCL time / JAX time (below 1: OpenCL faster)",
        "BM_OpenCl/frame_24mp/iterations:1/real_time", "BM_Jax/frame_24mp/iterations:2/manual_time"}});
  varnix::bench::RemoveBenchScratch();
  return status;
}
