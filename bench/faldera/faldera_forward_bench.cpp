// One student tile through each network on the host backend (Bayer 1086 x 1086, X-Trans 1048 x 1048),
// in megapixels of output per second, against the same network with the same weights in JAX/XLA on
// the CPU. The JAX side (training/.venv, made by training/setup.sh) times its own compiled passes and
// each of its passes becomes one manually timed iteration here. Also prints the arena reservation and
// the resident weight bytes of each network.
#include <random>
#include <string>
#include <vector>

#include "../common/faldera_bench_files.h"
#include "../common/ratio_report.h"
#include "faldera/faldera_network.h"
#include "faldera/safetensors.h"

namespace {

using varnix::cuda::nn::DeviceBuffer;
using varnix::cuda::nn::DeviceTensor;

// Used both as the number of passes the JAX script runs and as BM_Jax's iteration count, so each
// pass it reports is one iteration; the "iterations:5" in the names in main depends on this value.
constexpr int kJaxPasses = 5;

// One network per Net type, loaded from "<variant>.safetensors" in the random weight directory on
// the first call; later calls with the same Net reuse it without reloading, whatever variant they
// pass.
template <typename Net>
const Net& Network(const char* variant) {
  static Net net;
  if (!net.weights_loaded()) {
    net.LoadWeights(
        varnix::nn::LoadSafetensors(varnix::bench::RandomWeightDirectory() / (std::string(variant) + ".safetensors")),
        nullptr);
  }
  return net;
}

template <typename Net>
void Forward(benchmark::State& state, const char* variant, int extent) {
  const Net& net = Network<Net>(variant);
  // Three planes of extent x extent values in [0, 1), drawn from a fixed seed so every run feeds
  // the same tile.
  std::vector<float> host(3ull * extent * extent);
  std::mt19937 engine(7);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (float& v : host) v = value(engine);
  DeviceBuffer<float> input(host.size());
  input.Upload(host, nullptr);
  const int out = Net::OutputWidth(extent, extent);
  DeviceBuffer<float> rgb(3ull * out * out);
  varnix::cuda::nn::WorkspacePool pool;
  // Sized for one image and reserved before the loop, so the timed passes start with the estimated
  // workspace already in place; the same figure is reported as arena_bytes.
  const uint64_t reserve = Net::EstimateWorkspaceBytes(extent, extent, 1);
  pool.arena.Reserve(reserve);
  const DeviceTensor tensor = DeviceTensor::Contiguous(input.data(), {1, 3, extent, extent});
  for (auto _ : state) {
    // out * 12 is the byte count of one output row of out three-float pixels (3 x 4 bytes each).
    net.ForwardHwcChannelsLast(tensor, rgb.data(), out * 12, pool, nullptr, true);
    benchmark::DoNotOptimize(rgb.data());
  }
  // The rate counter multiplies the per-pass megapixels by the iteration count and divides by the
  // time; a 1024 x 1024 output is 1.048576 MP per pass.
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(out) * out * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["arena_bytes"] = static_cast<double>(reserve);
  state.counters["weight_bytes"] = static_cast<double>(net.ResidentWeightBytes());
}

void BM_HostBackend(benchmark::State& state, const char* variant, int extent) {
  if (std::string(variant) == "bayer") {
    Forward<varnix::BayerFaldera>(state, variant, extent);
  } else {
    Forward<varnix::XTransFaldera>(state, variant, extent);
  }
}

void BM_Jax(benchmark::State& state, const char* variant, int extent) {
  varnix::bench::TimeJaxForward(state, variant, std::to_string(extent), kJaxPasses);
  // The width is derived here rather than asked of the network: 1086 - 2 x 31 = 1024 for Bayer and
  // 1048 - 2 x 12 = 1024 for X-Trans, and the two MP/s figures compare only while this agrees with
  // Net::OutputWidth.
  const int out = extent - 2 * (std::string(variant) == "bayer" ? 31 : 12);
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(out) * out * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(BM_HostBackend, bayer_tile, "bayer", 1086)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Jax, bayer_tile, "bayer", 1086)
    ->Iterations(kJaxPasses)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostBackend, xtrans_tile, "xtrans", 1048)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Jax, xtrans_tile, "xtrans", 1048)
    ->Iterations(kJaxPasses)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The names carry the iteration counts and time modes set above, so changing Iterations or a
  // timing mode means changing these strings too.
  const int status = varnix::bench::RunWithRatios(
      argc, argv,
      {{"Bayer tile, JAX time / host backend time (above 1: faster than JAX)",
        "BM_Jax/bayer_tile/iterations:5/manual_time", "BM_HostBackend/bayer_tile/iterations:3/real_time"},
       {"X-Trans tile, JAX time / host backend time (above 1: faster than JAX)",
        "BM_Jax/xtrans_tile/iterations:5/manual_time", "BM_HostBackend/xtrans_tile/iterations:3/real_time"}});
  varnix::bench::RemoveBenchScratch();
  return status;
}
