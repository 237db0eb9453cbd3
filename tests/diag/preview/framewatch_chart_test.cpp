// The chart tool on a report written by the recorder itself, to the file named by the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "diag/preview/framewatch.h"
#include "diag/preview/framewatch_fixture.h"
#include "platform/environment.h"

namespace varnix::diag::testing {
namespace {

namespace fs = std::filesystem;

// Each test starts from a reset recorder and a report path taken from VARNIX_PREVIEW_PERF_LOG. The
// report, chart.png and chart.err are removed first, so output left by an earlier run cannot
// satisfy a check.
class ChartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Framewatch::ResetForTesting();
    report_ = platform::GetEnv("VARNIX_PREVIEW_PERF_LOG").value_or("");
    // ASSERT ends SetUp here when the variable is unset, because the rest of SetUp needs the
    // report's parent directory.
    ASSERT_FALSE(report_.empty()) << "VARNIX_PREVIEW_PERF_LOG is not set";
    dir_ = report_.parent_path();
    fs::create_directories(dir_);
    fs::remove(report_);
    fs::remove(dir_ / "chart.png");
    fs::remove(dir_ / "chart.err");
  }
  void TearDown() override { Framewatch::ResetForTesting(); }

  // Runs the chart tool; returns whether it succeeded. Its error output lands in chart.err.
  bool Chart(const fs::path& report) {
    // An unset or empty VARNIX_PYTHON falls back to python3 on PATH. An unset VARNIX_SOURCE_DIR
    // means the script is looked up under the current directory.
    std::string python = platform::GetEnv("VARNIX_PYTHON").value_or("");
    if (python.empty()) python = "python3";
    const std::string source = platform::GetEnv("VARNIX_SOURCE_DIR").value_or(".");
    // The tool runs through the shell with its standard output discarded. Its error output goes to
    // chart.err, so a failed assertion can print it.
    const std::string command = "'" + python + "' '" + source + "/scripts/framewatch_chart.py' '" + report.string() +
                                "' -o '" + (dir_ / "chart.png").string() + "' >/dev/null 2>'" +
                                (dir_ / "chart.err").string() + "'";
    // std::system returns 0 only when the shell command exits with status 0, so any nonzero tool
    // exit counts as failure.
    return std::system(command.c_str()) == 0;
  }

  std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path report_;
  fs::path dir_;
};

// Six windows of eight requests each. Each request is submitted 100 ms after the previous one and
// finishes (request+1)*(window+2) ms later, for example 2 ms for window 0 request 0 and 56 ms for
// window 5 request 7. Requests 3 and 7 of each window are coalesced and the other six are
// displayed. The test expects one report line per flushed window with presented=6.
TEST_F(ChartTest, ReportFromTheRecorderBecomesAPng) {
  auto clock = std::make_shared<ManualClock>(1000);
  Framewatch::SetClock(clock);
  Framewatch::Initialize();
  // The test relies on Initialize choosing Full mode in the environment it runs under.
  EXPECT_EQ(Framewatch::Mode(), FramewatchMode::Full);
  uint64_t id = 0;
  for (int window = 0; window < 6; ++window) {
    for (int request = 0; request < 8; ++request) {
      ++id;
      clock->Set(static_cast<int64_t>(id) * 100000000);
      Framewatch::NoteSubmit(id, PreviewFrameRole::InteractivePrimary, PreviewQuality::Interactive, "drag", true);
      clock->Set(static_cast<int64_t>(id) * 100000000 + (request + 1) * (window + 2) * 1000000);
      if (request % 4 == 3) {
        Framewatch::NoteTerminal(id, PreviewTerminalOutcome::Coalesced, "");
      } else {
        Framewatch::NoteDisplayed(id);
      }
    }
    Framewatch::FlushWriter();
  }
  Framewatch::Shutdown();

  std::ifstream report(report_);
  int lines = 0;
  for (std::string line; std::getline(report, line);) lines += line.find(" presented=6 ") != std::string::npos;
  EXPECT_EQ(lines, 6);

  ASSERT_TRUE(Chart(report_)) << Read(dir_ / "chart.err");
  const std::string png = Read(dir_ / "chart.png");
  // The output must begin with the standard eight-byte PNG signature.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // A file of 10000 bytes or less fails, which rejects a near-empty image.
  EXPECT_GT(png.size(), 10000u);
}

// Two failure paths are covered: a file with no window lines, and a file that does not exist. Each
// run must fail with its own message in chart.err.
TEST_F(ChartTest, ReportsWithoutWindowsAreRefusedClearly) {
  std::ofstream(report_) << "not a window line\n";
  EXPECT_FALSE(Chart(report_));
  EXPECT_NE(Read(dir_ / "chart.err").find("no window lines in"), std::string::npos) << Read(dir_ / "chart.err");
  EXPECT_FALSE(fs::exists(dir_ / "chart.png"));
  // missing.log is never created. The shell's > redirect truncates chart.err, so the next check
  // sees only this run's text.
  EXPECT_FALSE(Chart(dir_ / "missing.log"));
  EXPECT_NE(Read(dir_ / "chart.err").find("cannot read"), std::string::npos) << Read(dir_ / "chart.err");
}

}  // namespace
}  // namespace varnix::diag::testing
