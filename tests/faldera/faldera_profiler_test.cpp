// The profiler: misuse texts, times measured on a stream that runs later (deferred mode), the JSON body
// read back by a JSON parser, and telemetry from a stand-in nvidia-smi first on PATH.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/deferred_streams.h"
#include "common/error_of.h"
#include "faldera/faldera_profiler.h"
#include "faldera/safetensors_files.h"

namespace varnix::test {
namespace {

using Range = FalderaProfileRange;
using Json = nlohmann::ordered_json;

// ToJsonObjectBody returns members without braces, so they are wrapped. ordered_json keeps the
// members in the order they were written.
Json Body(const FalderaProfiler& profiler) { return Json::parse("{" + profiler.ToJsonObjectBody() + "}"); }

// Key order as written, which holds only because Json is ordered_json.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Queues a host function that sleeps on the stream. The value it reads must outlive this call
// because the function runs later, so it lives in a static ring of 64 slots. A slot is reused
// after 64 calls, so no more than 64 sleeps may be pending at once.
void SleepOnStream(cudaStream_t stream, int ms) {
  static int delays[64];
  static int next = 0;
  int* delay = &delays[next++ % 64];
  *delay = ms;
  ASSERT_EQ(cudaLaunchHostFunc(
                stream, [](void* p) { std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<int*>(p))); },
                delay),
            cudaSuccess);
}

TEST(FalderaProfiler, MisuseThrowsWithItsText) {
  FalderaProfiler profiler;
  // Each action runs on the one shared profiler, so state left open by the calls below carries
  // into the later checks.
  const auto error = [&](auto action) { return ErrorOf([&] { action(profiler); }); };
  // Range 9 is outside the enum's values and is refused at Begin.
  EXPECT_EQ(error([](FalderaProfiler& p) { p.BeginRange(static_cast<Range>(9), nullptr); }),
            "FalderaProfiler: invalid range");
  EXPECT_EQ(error([](FalderaProfiler& p) { p.EndRange(Range::PackConv, nullptr); }),
            "FalderaProfiler: EndRange without Begin for pack_conv");
  // EndRange with an out-of-range value reports it by the name "unknown" instead of calling it
  // invalid.
  EXPECT_EQ(error([](FalderaProfiler& p) { p.EndRange(static_cast<Range>(12), nullptr); }),
            "FalderaProfiler: EndRange without Begin for unknown");
  EXPECT_EQ(error([](FalderaProfiler& p) { p.BeginTrunkLayer(-1, nullptr); }), "FalderaProfiler: negative trunk layer");
  EXPECT_EQ(error([](FalderaProfiler& p) { p.EndFrame(nullptr); }), "FalderaProfiler: EndFrame without open frame");
  EXPECT_EQ(error([](FalderaProfiler& p) { p.EndHostStreamWait(); }),
            "FalderaProfiler: EndHostStreamWait without Begin");

  // One range, one trunk layer, one frame and one host wait are opened in turn, and opening a
  // second of each throws.
  profiler.BeginRange(Range::PostOutput, nullptr);
  EXPECT_EQ(error([](FalderaProfiler& p) { p.BeginRange(Range::PostOutput, nullptr); }),
            "FalderaProfiler: nested range post_output");
  profiler.BeginTrunkLayer(0, nullptr);
  EXPECT_EQ(error([](FalderaProfiler& p) { p.BeginTrunkLayer(0, nullptr); }), "FalderaProfiler: nested trunk layer");
  // Closing layer 1 while layer 0 is open is a mismatch, and layer 0 stays open for Finalize to
  // report.
  EXPECT_EQ(error([](FalderaProfiler& p) { p.EndTrunkLayer(1, nullptr); }), "FalderaProfiler: EndTrunkLayer mismatch");
  profiler.BeginFrame(nullptr);
  EXPECT_EQ(error([](FalderaProfiler& p) { p.BeginFrame(nullptr); }), "FalderaProfiler: nested BeginFrame");
  profiler.BeginHostStreamWait();
  EXPECT_EQ(error([](FalderaProfiler& p) { p.BeginHostStreamWait(); }), "FalderaProfiler: nested BeginHostStreamWait");

  // Finalize names the first open item in its order, then the next once that one is closed.
  EXPECT_EQ(error([](FalderaProfiler& p) { p.Finalize(); }), "FalderaProfiler: unclosed range post_output");
  profiler.EndRange(Range::PostOutput, nullptr);
  EXPECT_EQ(error([](FalderaProfiler& p) { p.Finalize(); }), "FalderaProfiler: unclosed trunk layer");
  profiler.EndTrunkLayer(0, nullptr);
  EXPECT_EQ(error([](FalderaProfiler& p) { p.Finalize(); }), "FalderaProfiler: frame not ended before Finalize");
  profiler.EndFrame(nullptr);
  EXPECT_EQ(error([](FalderaProfiler& p) { p.Finalize(); }), "FalderaProfiler: unclosed host stream wait");
  profiler.EndHostStreamWait();
  // Once all four are closed, Finalize succeeds.
  EXPECT_EQ(error([](FalderaProfiler& p) { p.Finalize(); }), "(no error)");
  EXPECT_EQ(error([](FalderaProfiler& p) {
              p.BeginRange(Range::Trunk, nullptr);
              p.Finalize();  // already finalized: returns at once
            }),
            "(no error)");
}

// Under DeferredStreamsScope the queued sleeps run only when the host waits. The measured times
// therefore show the stream's own timing, not the enqueue time.
TEST(FalderaProfiler, MeasuresRangesLayersAndTheFrameOnTheStream) {
  DeferredStreamsScope deferred;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  FalderaProfiler profiler;
  profiler.BeginFrame(stream);
  // Counted once here, so tile_count reads 1.
  profiler.NoteTile();
  profiler.BeginRange(Range::PackConv, stream);
  SleepOnStream(stream, 30);
  profiler.EndRange(Range::PackConv, stream);
  // Two 20 ms layers add up to 40 ms under the Trunk range even though Trunk itself is never
  // opened, hence the 39 ms floor below.
  for (int layer = 0; layer < 2; ++layer) {
    profiler.BeginTrunkLayer(layer, stream);
    SleepOnStream(stream, 20);
    profiler.EndTrunkLayer(layer, stream);
  }
  profiler.BeginRange(Range::PackConv, stream);  // a second range of the same kind adds up
  SleepOnStream(stream, 10);
  profiler.EndRange(Range::PackConv, stream);
  profiler.EndFrame(stream);
  // Nothing has run yet: only the host waits below let the stream go.
  profiler.BeginHostStreamWait();
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  profiler.EndHostStreamWait();
  // Sleeps 200 ms between the two waits. The second wait is counted in stream_wait but falls after
  // the wall time has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  profiler.BeginHostStreamWait();
  profiler.EndHostStreamWait();
  profiler.Finalize();

  // PackConv sums 30 ms and 10 ms, so at least 39 ms after timer rounding.
  EXPECT_GE(profiler.range_sum_ms(Range::PackConv), 39.0);
  EXPECT_LT(profiler.range_sum_ms(Range::PackConv), 1000.0);
  EXPECT_GE(profiler.range_sum_ms(Range::Trunk), 39.0);
  // An out-of-range value reads as 0 instead of throwing.
  EXPECT_EQ(profiler.range_sum_ms(static_cast<Range>(9)), 0.0);
  // The CUDA-range sum is exactly PackConv plus Trunk, so the stream_wait time is not included.
  EXPECT_NEAR(profiler.sum_of_cuda_ranges_ms(),
              profiler.range_sum_ms(Range::PackConv) + profiler.range_sum_ms(Range::Trunk), 1e-9);
  const Json body = Body(profiler);
  EXPECT_EQ(body["tile_count"], 1);
  ASSERT_EQ(body["trunk_layers_ms"].size(), 2u);
  EXPECT_GE(body["trunk_layers_ms"][1].get<double>(), 19.0);
  const double batch = body["batch_cuda_ms"];
  const double wall = body["wall_ms"];
  // 30 + 2x20 + 10 ms of queued sleep, so at least 79 ms.
  EXPECT_GE(batch, 79.0);
  // The first host wait ends the wall time: the sleep after it is not counted, but both waits are. The
  // host's own share of the wall time (queueing, waking the stream's thread) reaches 25 ms under
  // ThreadSanitizer on a busy machine; the sleep is far longer.
  EXPECT_GE(wall, batch - 1.0);
  // An upper bound below the 200 ms sleep, confirming that the sleep stayed out of the wall time.
  EXPECT_LT(wall, batch + 100.0);
  EXPECT_LT(profiler.range_sum_ms(Range::StreamWait), wall + 1.0);
  EXPECT_NEAR(body["sum_ranges_over_batch_cuda"].get<double>(), profiler.sum_of_cuda_ranges_ms() / batch, 1e-4);
  // Trunk plus post is about 40 ms of about 80 ms, 50 percent, so the 75 percent gate is false.
  EXPECT_TRUE(body["decision_gates"]["trunk_plus_post_ge_75pct_batch_cuda"] == false);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// With nothing timed the body has 15 keys. Once a frame is timed, seven ratio and percentage keys
// appear, placed among the others.
TEST(FalderaProfiler, BodyKeysComeInTheirOrder) {
  FalderaProfiler profiler;
  // The second count comes out as kernel_launches_per_frame; 69788416 is the 1086x1086 Bayer
  // workspace estimate.
  profiler.SetKernelLaunchCounts(12, 48);
  profiler.SetWorkspaceBytes(69788416, 123);
  profiler.Finalize();
  const Json idle = Body(profiler);
  EXPECT_EQ(Keys(idle),
            (std::vector<std::string>{"tile_count", "kernel_launches_per_tile", "kernel_launches_per_frame",
                                      "activation_workspace_bytes", "owned_device_bytes", "wall_ms", "batch_cuda_ms",
                                      "sum_of_cuda_ranges_ms", "ranges_ms", "trunk_layers_ms", "pack_unpack_roi_ms",
                                      "trunk_plus_post_ms", "telemetry_before", "telemetry_after", "decision_gates"}));
  EXPECT_EQ(idle["kernel_launches_per_frame"], 48);
  EXPECT_EQ(idle["activation_workspace_bytes"], 69788416);
  EXPECT_EQ(Keys(idle["ranges_ms"]), (std::vector<std::string>{"phase_crop_linear", "reflect_pad_pack", "pack_conv",
                                                               "trunk", "residual_unpack_crop_concat", "post_output",
                                                               "nchw_hwc_unpack", "owned_roi_copy", "stream_wait"}));
  EXPECT_EQ(Keys(idle["telemetry_before"]), (std::vector<std::string>{"available", "temperature_c", "power_w",
                                                                      "sm_clock_mhz", "mem_clock_mhz", "pstate"}));
  // With nothing timed, every decision gate is false.
  for (const auto& gate : idle["decision_gates"].items()) EXPECT_FALSE(gate.value().get<bool>()) << gate.key();

  DeferredStreamsScope deferred;
  // Reset zeroes the launch counts set above, which the timed body checks.
  profiler.Reset();
  profiler.BeginFrame(nullptr);
  profiler.BeginRange(Range::PostOutput, nullptr);
  // Long beside the frame's own event overhead, which a loaded machine can stretch past a millisecond.
  SleepOnStream(nullptr, 100);
  profiler.EndRange(Range::PostOutput, nullptr);
  profiler.EndFrame(nullptr);
  profiler.Finalize();
  const Json timed = Body(profiler);
  EXPECT_EQ(Keys(timed), (std::vector<std::string>{"tile_count",
                                                   "kernel_launches_per_tile",
                                                   "kernel_launches_per_frame",
                                                   "activation_workspace_bytes",
                                                   "owned_device_bytes",
                                                   "wall_ms",
                                                   "batch_cuda_ms",
                                                   "sum_of_cuda_ranges_ms",
                                                   "sum_ranges_over_batch_cuda",
                                                   "batch_cuda_over_wall",
                                                   "wall_over_batch_cuda",
                                                   "wall_minus_batch_cuda_pct",
                                                   "ranges_ms",
                                                   "ranges_pct_of_batch_cuda",
                                                   "trunk_layers_ms",
                                                   "pack_unpack_roi_ms",
                                                   "trunk_plus_post_ms",
                                                   "pack_unpack_roi_pct_of_batch_cuda",
                                                   "trunk_plus_post_pct_of_batch_cuda",
                                                   "telemetry_before",
                                                   "telemetry_after",
                                                   "decision_gates"}));
  EXPECT_EQ(timed["kernel_launches_per_frame"], 0) << "Reset clears the counts";
  // The 100 ms PostOutput range fills almost the whole frame, so trunk plus post clears 75 percent
  // of the batch time and the gate turns true.
  EXPECT_TRUE(timed["decision_gates"]["trunk_plus_post_ge_75pct_batch_cuda"].get<bool>());
}

TEST(FalderaProfiler, ScopesNestAndRestore) {
  FalderaProfiler outer;
  FalderaProfiler inner;
  EXPECT_EQ(ActiveFalderaProfiler(), nullptr);
  {
    FalderaProfilerScope a(&outer);
    {
      FalderaProfilerScope b(&inner);
      EXPECT_EQ(ActiveFalderaProfiler(), &inner);
      // The active profiler is per thread: a new thread sees none while this thread's scope is
      // open.
      std::thread([] { EXPECT_EQ(ActiveFalderaProfiler(), nullptr); }).join();
      // A null scope hides the inner profiler, and on leaving, each scope restores the one before
      // it.
      FalderaProfilerScope c(nullptr);
      EXPECT_EQ(ActiveFalderaProfiler(), nullptr);
    }
    EXPECT_EQ(ActiveFalderaProfiler(), &outer);
  }
  EXPECT_EQ(ActiveFalderaProfiler(), nullptr);
}

// A profiled range times its scope in the thread's active profiler only, closes at End() and, when an
// exception leaves its scope, at the end of the scope, so nothing stays open.
TEST(FalderaProfiler, ProfiledRangesTimeTheirScopeInTheActiveProfiler) {
  FalderaProfiler profiler;
  {
    // No profiler is active yet, so this range records nothing and OwnedRoiCopy stays at 0.
    FalderaProfiledRange unseen(Range::OwnedRoiCopy, nullptr);
    SleepOnStream(nullptr, 10);
  }
  {
    FalderaProfilerScope scope(&profiler);
    FalderaProfiledRange pack(Range::PackConv, nullptr);
    SleepOnStream(nullptr, 10);
    // End closes the range early; its destructor then must not close it again.
    pack.End();
    { const FalderaProfiledRange again(Range::PackConv, nullptr); }
    EXPECT_EQ(ErrorOf([] {
                const FalderaProfiledRange post(Range::PostOutput, nullptr);
                // Only layer 3 is timed, yet trunk_layers_ms comes out with four entries, one for
                // each index from 0 through 3.
                const FalderaProfiledRange layer = FalderaProfiledRange::TrunkLayer(3, nullptr);
                throw std::runtime_error("stage failed");
              }),
              "stage failed");
  }
  // Finalize raises nothing, so the exception closed the post range and the trunk layer as the
  // stack unwound.
  EXPECT_EQ(ErrorOf([&] { profiler.Finalize(); }), "(no error)");
  EXPECT_GE(profiler.range_sum_ms(Range::PackConv), 9.0);
  EXPECT_EQ(profiler.range_sum_ms(Range::OwnedRoiCopy), 0.0);
  EXPECT_EQ(Body(profiler)["trunk_layers_ms"].size(), 4u);
}

// A stand-in nvidia-smi, first on PATH, printing `output` (a printf format) or nothing.
class FakeNvidiaSmi {
 public:
  // The output is placed inside single quotes as a printf format, so escapes such as \n and \377
  // reach the reader as bytes. The script is made executable and its directory put in front of
  // PATH so it shadows any real tool.
  explicit FakeNvidiaSmi(const std::string& output) : saved_path_(std::getenv("PATH")) {
    const std::filesystem::path script = dir_.path() / "nvidia-smi";
    std::ofstream(script) << "#!/bin/sh\n" << (output.empty() ? "exit 0" : "printf '" + output + "'") << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
  }
  // Restores PATH before dir_ is removed, so no lookup is left pointing at a deleted directory.
  ~FakeNvidiaSmi() { setenv("PATH", saved_path_.c_str(), 1); }

 private:
  nn::testing::ScratchDirectory dir_;
  std::string saved_path_;
};

// The tool's line is read as comma-separated temperature, power, SM clock, memory clock and
// pstate.
TEST(FalderaTelemetry, ParsesTheToolsLine) {
  {
    FakeNvidiaSmi smi("45, 31.52, 1395, 5001, P2\\n");
    const FalderaGpuTelemetry t = QueryFalderaGpuTelemetry();
    EXPECT_EQ(t.temperature_c, 45);
    EXPECT_DOUBLE_EQ(t.power_w, 31.52);
    EXPECT_EQ(t.sm_clock_mhz, 1395);
    EXPECT_EQ(t.mem_clock_mhz, 5001);
    EXPECT_EQ(t.pstate, "P2");
    EXPECT_TRUE(t.available);
  }
  {
    // Fields of "[N/A]" leave every value at -1 or empty, and the result is not available.
    FakeNvidiaSmi smi("[N/A], [N/A], [N/A], [N/A], \\n");
    const FalderaGpuTelemetry t = QueryFalderaGpuTelemetry();
    EXPECT_EQ(t.temperature_c, -1);
    EXPECT_EQ(t.power_w, -1.0);
    EXPECT_EQ(t.sm_clock_mhz, -1);
    EXPECT_EQ(t.mem_clock_mhz, -1);
    EXPECT_EQ(t.pstate, "");
    EXPECT_FALSE(t.available);
  }
  {
    // Empty output also leaves the telemetry unavailable.
    FakeNvidiaSmi smi("");
    const FalderaGpuTelemetry t = QueryFalderaGpuTelemetry();
    EXPECT_EQ(t.temperature_c, -1);
    EXPECT_FALSE(t.available);
  }
  {
    FakeNvidiaSmi smi("61, 120.5\\n");  // ends after two fields: the rest keep their defaults
    const FalderaGpuTelemetry t = QueryFalderaGpuTelemetry();
    EXPECT_EQ(t.temperature_c, 61);
    EXPECT_DOUBLE_EQ(t.power_w, 120.5);
    EXPECT_EQ(t.sm_clock_mhz, -1);
    EXPECT_EQ(t.pstate, "");
    EXPECT_TRUE(t.available);
  }
}

TEST(FalderaTelemetry, SnapshotsReachTheBodyEscapedAndNonFiniteAsNull) {
  FalderaProfiler profiler;
  {
    FakeNvidiaSmi smi(R"(50, nan, 900, 7000,  P"8\\ \n)");
    profiler.CaptureTelemetryBefore();
  }
  profiler.Finalize();
  const Json body = Body(profiler);
  EXPECT_EQ(body["telemetry_before"]["temperature_c"], 50);
  EXPECT_TRUE(body["telemetry_before"]["power_w"].is_null());
  EXPECT_EQ(body["telemetry_before"]["pstate"], "P\"8\\");
  // Only the before snapshot was captured, so the after snapshot reports itself unavailable.
  EXPECT_EQ(body["telemetry_after"]["available"], false);
}

// Whatever text the tool prints, the body stays valid JSON: control characters escaped, bytes that are no
// UTF-8 replaced.
TEST(FalderaTelemetry, EveryControlCharacterOfTheToolsTextIsEscaped) {
  FalderaProfiler profiler;
  {
    // printf turns \t, \001, \037, \b, \f and \377 into raw bytes. The lone 0xFF byte is not valid
    // UTF-8 and comes back as U+FFFD (EF BF BD), while the trailing space is trimmed.
    FakeNvidiaSmi smi(R"(50, 1, 900, 7000, P\t2\001\037\b\f\377 \n)");
    profiler.CaptureTelemetryBefore();
  }
  profiler.Finalize();
  EXPECT_EQ(Body(profiler)["telemetry_before"]["pstate"], "P\t2\x01\x1f\b\f\xEF\xBF\xBD");
}

}  // namespace
}  // namespace varnix::test
