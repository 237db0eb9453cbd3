// varnix-cli against the stand-in host: "call" round trip (process start to exit) and batch
// throughput over one connection, each against a reference measured in the same run.
#include "cli/session_connection.h"
#include "cli_test_support.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace varnix::cli;

// Each round-trip benchmark is registered with exactly this many iterations, so its p50 is taken
// over 50 client runs.
constexpr int kRoundTrips = 50;
// Number of request lines in one batch input, and also the numerator of both batch rates.
constexpr int kBatchLines = 1000;

// Points at main's temporary directory and is set before any benchmark runs; SessionDir is
// meaningless until then.
QTemporaryDir* g_root = nullptr;
// A benchmark removed by a filter leaves its key absent, which main's ratio turns into 0.
std::map<std::string, double> g_figures;  // medians (ms) and rates (requests/s) for the ratio lines

QString SessionDir() { return g_root->filePath("sessions"); }

// The time runs from before the process starts until it exits, so client start-up is included.
// Closing the write channel lets a client that reads standard input see its end. A timeout of 180
// s or a nonzero exit aborts the whole program instead of recording a time.
double RunClientMs(const QStringList& arguments, const QByteArray& input = {}) {
  QElapsedTimer timer;
  timer.start();
  QProcess process;
  process.start(testing::ClientPath(), arguments);
  process.write(input);
  process.closeWriteChannel();
  if (!process.waitForFinished(180000) || process.exitCode() != 0) {
    std::fprintf(stderr, "varnix-cli %s failed\n", qPrintable(arguments.join(' ')));
    std::abort();
  }
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// p50 of the client's whole run (start to exit) over kRoundTrips runs.
void MeasureRoundTrip(benchmark::State& state, const std::string& figure, const QStringList& arguments) {
  std::vector<double> runs;
  for (auto _ : state) runs.push_back(RunClientMs(arguments));
  // nth_element only places the middle element; with 50 runs, index 25 is the upper of the two
  // middle values, not their average.
  std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
  const double p50 = runs[runs.size() / 2];
  state.counters["p50_ms"] = p50;
  g_figures[figure] = p50;
}

// The "version" command with no session arguments gives the start-up cost that main divides the
// named call by.
void BM_ClientStartReference(benchmark::State& state) { MeasureRoundTrip(state, "reference", {"version"}); }

void BM_CallNamedSession(benchmark::State& state) {
  MeasureRoundTrip(state, "call_named",
                   {"--session-dir", SessionDir(), "--session", "bench", "--json", "call", "demo.echo", "{\"n\":1}"});
}

// Without --session the client picks a session from the directory itself; main labels this figure
// "with probe".
void BM_CallSelectedSession(benchmark::State& state) {
  MeasureRoundTrip(state, "call_selected", {"--session-dir", SessionDir(), "--json", "call", "demo.echo", "{\"n\":1}"});
}

QByteArray BatchInput() {
  QByteArray input;
  for (int i = 0; i < kBatchLines; ++i)
    input += "{\"method\":\"demo.echo\",\"params\":{\"i\":" + QByteArray::number(i) + "}}\n";
  return input;
}

void BM_BatchThroughCli(benchmark::State& state) {
  const QByteArray input = BatchInput();
  double total_ms = 0;
  for (auto _ : state) total_ms += RunClientMs({"--session-dir", SessionDir(), "--session", "bench", "batch"}, input);
  // Lines times iterations over total seconds: 3 iterations totalling 1500 ms give 1000*3/1.5 =
  // 2000 requests/s, process start-up included.
  const double rate = kBatchLines * static_cast<double>(state.iterations()) / (total_ms / 1000);
  state.counters["requests_per_s"] = rate;
  g_figures["batch_cli"] = rate;
}

// Reference: the same requests over one connection from this process, without the client program.
void BM_BatchInProcessReference(benchmark::State& state) {
  SessionConnection connection;
  CliOptions options;
  options.session_dir = SessionDir();
  options.session = "bench";
  QString error;
  const auto record = SelectSession(options, error);
  // Failing to find or reach the session skips only this benchmark, so the other figures still
  // print.
  if (!record || !ConnectSession(connection, record->socket_name, 5000)) {
    state.SkipWithError("cannot reach the stand-in host");
    return;
  }
  QElapsedTimer timer;
  // The timer starts after the connection is made and spans all iterations, so the connection
  // setup is excluded from the rate.
  timer.start();
  for (auto _ : state) {
    for (int i = 0; i < kBatchLines; ++i) {
      // Calls go one at a time over the same connection, and any failed call aborts the program.
      if (!CallSession(connection, "demo.echo", {{"i", i}}, 10000)) std::abort();
    }
  }
  const double rate = kBatchLines * static_cast<double>(state.iterations()) / (timer.nsecsElapsed() / 1e9);
  state.counters["requests_per_s"] = rate;
  g_figures["batch_reference"] = rate;
}

BENCHMARK(BM_ClientStartReference)->Iterations(kRoundTrips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallNamedSession)->Iterations(kRoundTrips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallSelectedSession)->Iterations(kRoundTrips)->Unit(benchmark::kMillisecond);
// The batch benchmarks run 3 iterations because each iteration already sends 1000 requests.
BENCHMARK(BM_BatchThroughCli)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchInProcessReference)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  QTemporaryDir root;
  g_root = &root;
  // The host lives until main returns and is registered under the "bench" name that the named-call
  // and batch benchmarks use.
  auto host = std::make_unique<testing::StandinHost>(SessionDir(), "bench");
  if (!host->WaitUntilListening()) {
    std::fprintf(stderr, "the stand-in host did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto ratio = [](const char* a, const char* b) {
    return g_figures.count(a) && g_figures.count(b) ? g_figures[a] / g_figures[b] : 0.0;
  };
  // The summary lines print only when their subject ran; operator[] on a missing reference inserts
  // 0 and prints that 0.
  if (g_figures.count("call_named")) {
    std::printf(
        "call round trip p50: named %.2f ms, selected (with probe) %.2f ms; client start alone %.2f ms; "
        "ratio named/start %.2f\n",
        g_figures["call_named"], g_figures["call_selected"], g_figures["reference"], ratio("call_named", "reference"));
  }
  if (g_figures.count("batch_cli")) {
    std::printf("batch throughput: %.0f requests/s through varnix-cli, %.0f in process; ratio %.2f\n",
                g_figures["batch_cli"], g_figures["batch_reference"], ratio("batch_cli", "batch_reference"));
  }
  return 0;
}
