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

[[gnu::noinline]] void EmptyFunction(uint64_t id) {
  asm volatile("" : : "r"(id));
}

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

// The writer alone: a paused writer is given a full queue, then timed while it drains it.
void BM_WriterDrain(benchmark::State& state) {
  const auto batch = static_cast<uint64_t>(state.range(0));
  Framewatch::ResetForTesting();
  Framewatch::SetQueueCapacityForTesting(batch);
  Framewatch::SetMode(FramewatchMode::Full);
  uint64_t id = 0;
  double seconds = 0;
  for (auto _ : state) {
    Framewatch::PauseWriterForTesting(true);
    for (uint64_t i = 0; i < batch; ++i) Finish(++id);
    const auto start = std::chrono::steady_clock::now();
    Framewatch::FlushWriter();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    seconds += elapsed.count();
    state.SetIterationTime(elapsed.count());
  }
  state.counters["records_per_s"] = static_cast<double>(Framewatch::EventsQueued()) / seconds;
  state.counters["lost"] = static_cast<double>(Framewatch::EventsLost());
  Framewatch::ResetForTesting();
}
BENCHMARK(BM_WriterDrain)->Arg(4096)->UseManualTime();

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
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name().substr(0, run.benchmark_name().find('/'));
      ns_per_iteration_[name] = run.GetAdjustedRealTime();
      for (const auto& [counter, value] : run.counters) counters_[name + "." + counter] = value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintGoals() const {
    const double empty = Get(ns_per_iteration_, "BM_EmptyFunction");
    for (const char* name : {"BM_OffNoteScheduled", "BM_OffBeginCpu"}) {
      const double ns = Get(ns_per_iteration_, name);
      std::printf("%s: %.2f ns per call while off, %.2fx the empty function (%.2f ns); goal <= 2 ns: %s\n", name, ns,
                  ns / empty, empty, ns <= 2.0 ? "met" : "MISSED");
    }
    const double drain = Get(counters_, "BM_WriterDrain.records_per_s");
    if (drain <= 0 || empty <= 0) return;  // filtered out
    std::printf("BM_WriterDrain: %.0f records/s through the writer, %.0f ns per record = %.0fx the empty function; "
                "goal >= 1000000/s: %s\n",
                drain, 1e9 / drain, 1e9 / drain / empty, drain >= 1e6 ? "met" : "MISSED");
    std::printf("BM_ReportAndWrite: one thread reporting flat out at the default capacity gets %.0f records/s to the "
                "writer; %.1f%% were lost to a full queue\n",
                Get(counters_, "BM_ReportAndWrite.records_per_s"),
                100.0 * Get(counters_, "BM_ReportAndWrite.lost_fraction"));
  }

 private:
  static double Get(const std::map<std::string, double>& values, const std::string& key) {
    const auto found = values.find(key);
    return found == values.end() ? 0.0 : found->second;
  }

  std::map<std::string, double> ns_per_iteration_;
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
