// Chronicle against spdlog: the cost of a statement whose level is off, and the throughput of lines
// written to standard error (redirected to /dev/null so the terminal does not dominate).
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "../common/ratio_report.h"
#include "log/log.h"

namespace {

using varnix::log::Category;
using varnix::log::Level;

// Built once and shared by both spdlog benchmarks; the pattern prints the source file and line,
// and flush_on(info) flushes after every info line.
std::shared_ptr<spdlog::logger> StderrLogger() {
  static auto logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto made = std::make_shared<spdlog::logger>("varnix.gpu", sink);
    made->set_pattern("[%l] [%n] %v (%s:%#)");
    made->set_level(spdlog::level::info);
    made->flush_on(spdlog::level::info);
    return made;
  }();
  return logger;
}

void BM_ChronicleDisabled(benchmark::State& state) {
  for (auto _ : state) {
    // Testing the level first means the disabled case never builds a Message, so only the level
    // test is timed.
    if (varnix::log::IsEnabled(Level::Debug, Category::Gpu)) {
      varnix::log::Message(Level::Debug, Category::Gpu, __FILE__, __LINE__, __func__).stream() << "value " << 42;
    }
    // Acts as a compiler memory barrier in each iteration, as in the spdlog loop.
    benchmark::ClobberMemory();
  }
}

void BM_SpdlogDisabled(benchmark::State& state) {
  auto logger = StderrLogger();
  for (auto _ : state) {
    logger->debug("value {}", 42);  // runtime level test, as Chronicle does
    benchmark::ClobberMemory();
  }
}

void BM_ChronicleStderrLine(benchmark::State& state) {
  for (auto _ : state) {
    varnix::log::Message(Level::Info, Category::Gpu, __FILE__, __LINE__, __func__).stream()
        << "slab grown to " << 67108864 << " bytes";
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogStderrLine(benchmark::State& state) {
  auto logger = StderrLogger();
  for (auto _ : state) {
    // The macro passes the call site, which the %s:%# part of the pattern prints, just as
    // Chronicle's Message gets __FILE__ and __LINE__.
    SPDLOG_LOGGER_INFO(logger, "slab grown to {} bytes", 67108864);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ChronicleDisabled);
BENCHMARK(BM_SpdlogDisabled);
BENCHMARK(BM_ChronicleStderrLine);
BENCHMARK(BM_SpdlogStderrLine);

}  // namespace

int main(int argc, char** argv) {
  // All four benchmarks then write to /dev/null; if it cannot be opened, nothing runs and the exit
  // status is 1.
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;
  return varnix::bench::RunWithRatios(
      argc, argv,
      {{"disabled statement, Chronicle / spdlog", "BM_ChronicleDisabled", "BM_SpdlogDisabled"},
       {"stderr line, Chronicle / spdlog", "BM_ChronicleStderrLine", "BM_SpdlogStderrLine"}});
}
