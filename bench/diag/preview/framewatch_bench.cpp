// Framewatch costs against an empty function in the same run: a reporting call while the recorder
// is off (goal: at most 2 ns) and records per second through the writer (goal: at least 1 million).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "diag/preview/framewatch.h"

namespace {

using varnix::diag::Framewatch;
using varnix::diag::FramewatchMode;
using varnix::diag::PreviewCpuStage;
using varnix::diag::PreviewFrameRole;
using varnix::diag::PreviewQuality;

[[gnu::noinline]] void EmptyFunction(uint64_t id) { asm volatile("" : : "r"(id)); }

void BM_EmptyFunction(benchmark::State& state) {
  uint64_t id = 1;
  for (auto _ : state) EmptyFunction(id++);
}
BENCHMARK(BM_EmptyFunction);

void BM_OffNoteScheduled(benchmark::State& state) {
  Framewatch::ResetForTesting();
  uint64_t id = 1;
  for (auto _ : state) Framewatch::NoteScheduled(id++);
}
BENCHMARK(BM_OffNoteScheduled);

void BM_OffBeginCpu(benchmark::State& state) {
  Framewatch::ResetForTesting();
  Framewatch::BindCurrentRequest(1);
  for (auto _ : state) Framewatch::BeginCpu(PreviewCpuStage::Apply);
  Framewatch::ClearCurrentRequest();
}
BENCHMARK(BM_OffBeginCpu);

void Finish(uint64_t id) {
  Framewatch::NoteSubmit(id, PreviewFrameRole::InteractivePrimary, PreviewQuality::Interactive, "drag", true);
  Framewatch::NoteDisplayed(id);
}

constexpr int kDrainBatch = 4096;

// The writer alone: a paused writer is given a full queue, then timed while it drains it. The main
// thread only waits meanwhile, so the process CPU time is the writer's.
void BM_WriterDrain(benchmark::State& state) {
  const auto batch = static_cast<uint64_t>(state.range(0));
  Framewatch::ResetForTesting();
  Framewatch::SetQueueCapacityForTesting(batch);
  Framewatch::SetMode(FramewatchMode::Full);
  uint64_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Framewatch::PauseWriterForTesting(true);
    for (uint64_t i = 0; i < batch; ++i) Finish(++id);
    state.ResumeTiming();
    Framewatch::FlushWriter();
  }
  state.counters["lost"] = static_cast<double>(Framewatch::EventsLost());
  state.SetItemsProcessed(static_cast<int64_t>(Framewatch::EventsQueued()));
  Framewatch::ResetForTesting();
}
BENCHMARK(BM_WriterDrain)->Arg(kDrainBatch)->MeasureProcessCPUTime();

// Reporter and writer together at the default queue capacity: what reaches the writer per second.
void BM_ReportAndWrite(benchmark::State& state) {
  Framewatch::ResetForTesting();
  Framewatch::SetMode(FramewatchMode::Full);
  uint64_t id = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) Finish(++id);
  Framewatch::FlushWriter();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["records_per_s"] = static_cast<double>(Framewatch::EventsQueued()) / elapsed.count();
  state.counters["lost_fraction"] = static_cast<double>(Framewatch::EventsLost()) / static_cast<double>(id);
  Framewatch::ResetForTesting();
}
BENCHMARK(BM_ReportAndWrite)->UseRealTime();

// Keeps every run so the goal lines can be printed after the table.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the goal lines follow the table and are read by scripts.
  GoalReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Single runs, or the median when repeated.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;
      real_ns_[name] = run.GetAdjustedRealTime();
      cpu_ns_[name] = run.GetAdjustedCPUTime();
      for (const auto& [counter, value] : run.counters) counters_[name + "." + counter] = value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // CPU time is what the code costs; wall time also counts the waits of a busy machine.
  void PrintGoals() const {
    const double empty = Get(cpu_ns_, "BM_EmptyFunction");
    if (empty <= 0) return;  // filtered out
    for (const char* name : {"BM_OffNoteScheduled", "BM_OffBeginCpu"}) {
      const double ns = Get(cpu_ns_, name);
      std::printf(
          "%s: %.2f ns CPU per call while off (%.2f ns wall), %.2fx the empty function (%.2f ns); "
          "goal <= 2 ns: %s\n",
          name, ns, Get(real_ns_, name), ns / empty, empty, ns <= 2.0 ? "met" : "MISSED");
    }
    const double per_cpu_s = Get(counters_, "BM_WriterDrain.items_per_second");
    const double wall_s = Get(real_ns_, "BM_WriterDrain") * 1e-9;
    const double per_wall_s = wall_s > 0 ? kDrainBatch / wall_s : 0;
    if (per_cpu_s > 0) {
      std::printf(
          "BM_WriterDrain: %.0f records per CPU second through the writer (%.0f per wall second), %.0f ns "
          "per record = %.0fx the empty function; goal >= 1000000/s: %s\n",
          per_cpu_s, per_wall_s, 1e9 / per_cpu_s, 1e9 / per_cpu_s / empty, per_cpu_s >= 1e6 ? "met" : "MISSED");
    }
    if (counters_.count("BM_ReportAndWrite.records_per_s") == 0) return;
    std::printf(
        "BM_ReportAndWrite: one thread reporting flat out at the default capacity gets %.0f records/s to the "
        "writer; %.1f%% were lost to a full queue\n",
        Get(counters_, "BM_ReportAndWrite.records_per_s"), 100.0 * Get(counters_, "BM_ReportAndWrite.lost_fraction"));
  }

 private:
  static double Get(const std::map<std::string, double>& values, const std::string& key) {
    const auto found = values.find(key);
    return found == values.end() ? 0.0 : found->second;
  }

  std::map<std::string, double> real_ns_;
  std::map<std::string, double> cpu_ns_;
  std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintGoals();
  benchmark::Shutdown();
  return 0;
}
