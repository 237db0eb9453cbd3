// Runs the registered benchmarks and then prints, for each (subject, reference) pair, the subject's
// time per iteration divided by the reference's: one "ratio <label>: <x>" line each. Ratios from one run
// are what the performance goals are stated in.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace varnix::bench {

struct RatioPair {
  std::string label;
  std::string subject;    // benchmark name as reported (e.g. "BM_Ours")
  std::string reference;  // benchmark name of the reference
};

class RatioCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios(const std::vector<RatioPair>& pairs) const {
    for (const RatioPair& pair : pairs) {
      const auto subject = times_.find(pair.subject);
      const auto reference = times_.find(pair.reference);
      if (subject == times_.end() || reference == times_.end() || reference->second <= 0) continue;
      std::printf("ratio %s: %.3f (%s / %s)\n", pair.label.c_str(), subject->second / reference->second,
                  pair.subject.c_str(), pair.reference.c_str());
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> times_;
};

inline int RunWithRatios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  collector.PrintRatios(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace varnix::bench
