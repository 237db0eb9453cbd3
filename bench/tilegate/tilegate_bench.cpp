// The engine on the host backend: a 24-megapixel Bayer frame (6000 x 4000) demosaiced through student
// tiles (megapixels and tiles per second), a student tile and a whole 1500 x 1000 frame against the
// network's forward pass alone on the same input: the ratio is the cost of packing and tiling.
#include <cstdlib>

#include "../common/faldera_bench_files.h"
#include "../common/ratio_report.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_frame_plan.h"

namespace {

using varnix::CUDA::NeuralDemosaicOptions;
using varnix::CUDA::NeuralDemosaicWorkspace;

// A function-local static, so every Engine and ForwardAlone share one cache. That cache loads its
// networks from RandomWeightDirectory through the loader lambda.
varnix::FalderaModelCache& Cache() {
  static varnix::FalderaModelCache cache(
      [](const varnix::FalderaLoadOptions&) { return varnix::bench::RandomWeightDirectory(); });
  return cache;
}

// Values are uniform in [0, 1) in a single float channel. No seed is set here, so the data follows
// cv::theRNG's current state.
varnix::gpu::DeviceImage RandomCfa(int rows, int cols) {
  cv::Mat host(rows, cols, CV_32FC1);
  cv::randu(host, 0.0f, 1.0f);
  return varnix::gpu::DeviceImage(host);
}

// The constructor points options at this object's own workspace member. A copied or moved Engine
// would still point at the original's workspace.
struct Engine {
  NeuralDemosaicWorkspace workspace;
  NeuralDemosaicOptions options;
  const varnix::RawCfaPattern pattern = varnix::FalderaTrainingPattern(varnix::RawCfaKind::Bayer);
  Engine() {
    options.cache = &Cache();
    options.workspace = &workspace;
  }
  // Enqueues on the null stream and aborts on any failure, so a timed run never counts a failed
  // tile.
  void Tile(const varnix::gpu::DeviceImage& cfa, cv::Point origin, varnix::gpu::DeviceImage& rgb) {
    if (!varnix::CUDA::EnqueueDemosaicStudentTileWithNeuralEngine(cfa, origin, pattern, rgb, nullptr, options).ok) {
      std::abort();
    }
  }
};

void BM_Frame24MpThroughTiles(benchmark::State& state) {
  const varnix::gpu::DeviceImage cfa = RandomCfa(4000, 6000);
  // The tile list depends only on the Bayer kind and the mosaic size. It is made once, outside the
  // timing.
  const varnix::DemosaicPlan plan = varnix::PlanNeuralDemosaic(varnix::RawCfaKind::Bayer, cfa.size());
  Engine engine;
  varnix::gpu::DeviceImage rgb;
  int64_t tiles = 0;
  for (auto _ : state) {
    for (const varnix::DemosaicTile& tile : plan.tiles) {
      engine.Tile(cfa, tile.origin, rgb);
      ++tiles;
    }
  }
  // 24 megapixels per iteration, since 6000 * 4000 = 24,000,000, divided by the elapsed time.
  // tiles/s divides the total tile count by the same time.
  state.counters["MP/s"] =
      benchmark::Counter(24.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kIsRate);
}

void BM_StudentTile(benchmark::State& state) {
  const varnix::gpu::DeviceImage cfa = RandomCfa(1100, 1100);
  Engine engine;
  varnix::gpu::DeviceImage rgb;
  // This untimed call lets the workspace and output reach their steady size. The origin (-32, -32)
  // places the tile over the mosaic's top-left corner and partly outside it.
  engine.Tile(cfa, {-32, -32}, rgb);
  for (auto _ : state) engine.Tile(cfa, {-32, -32}, rgb);
}

void BM_WholeFrame(benchmark::State& state) {
  const varnix::gpu::DeviceImage cfa = RandomCfa(1000, 1500);
  Engine engine;
  varnix::gpu::DeviceImage rgb;
  const auto demosaic = [&] {
    if (!varnix::CUDA::EnqueueDemosaicWithNeuralEngine(cfa, engine.pattern, rgb, nullptr, engine.options).ok)
      std::abort();
  };
  demosaic();  // the workspace and output reach their steady size outside the timing, as for the tile
  for (auto _ : state) demosaic();
}

// The forward pass alone, on the engine's own packed input of the same size.
void ForwardAlone(benchmark::State& state, int rows, int cols) {
  // One full demosaic of a fresh mosaic fills the workspace's packed input and sizes rgb. Only the
  // network pass over that input is timed afterwards.
  Engine engine;
  varnix::gpu::DeviceImage rgb;
  if (!varnix::CUDA::EnqueueDemosaicWithNeuralEngine(RandomCfa(rows, cols), engine.pattern, rgb, nullptr,
                                                     engine.options)
           .ok) {
    std::abort();
  }
  // The packed input is seen as a 1 x 3 x rows x cols tensor.
  const varnix::cuda::nn::DeviceTensor input =
      varnix::cuda::nn::DeviceTensor::Contiguous(engine.workspace.input_buffer().data(), {1, 3, rows, cols});
  const varnix::BayerFaldera& net = Cache().Bayer();
  for (auto _ : state) {
    // The pass writes straight into rgb at its own row step, with no stream.
    net.ForwardHwcChannelsLast(input, rgb.ptr<float>(), rgb.step, engine.workspace.activation_workspace(), nullptr,
                               false);
  }
}

// 1086 x 1086 is the input size this file compares against BM_StudentTile's 1100 x 1100 mosaic
// tile.
void BM_ForwardAloneTile(benchmark::State& state) { ForwardAlone(state, 1086, 1086); }
void BM_ForwardAloneFrame(benchmark::State& state) { ForwardAlone(state, 1000, 1500); }

// Fixed iteration counts become the "iterations:N" part of the run names, which main's pairs spell
// out.
BENCHMARK(BM_Frame24MpThroughTiles)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_StudentTile)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardAloneTile)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFrame)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardAloneFrame)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int status = varnix::bench::RunWithRatios(
      argc, argv,
      {{"student tile / its forward pass alone (overhead goal: below 1.10)", "BM_StudentTile/iterations:4/real_time",
        "BM_ForwardAloneTile/iterations:4/real_time"},
       {"whole 1500x1000 frame / its forward pass alone (overhead goal: below 1.10)",
        "BM_WholeFrame/iterations:3/real_time", "BM_ForwardAloneFrame/iterations:3/real_time"}});
  // Scratch files are removed after the ratios are reported.
  varnix::bench::RemoveBenchScratch();
  return status;
}
