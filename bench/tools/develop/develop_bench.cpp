// Developing a 24-megapixel Bayer DNG on the host backend, split into its stages (decode, demosaic,
// colour, lens, encode) by the pipeline's own timers, the demosaic further by the model library's
// profiler, each against LibRaw's own development of the same file (AHD demosaic, its colour
// conversion, 16-bit PNG) in the same run: the ratio lines show the slowest stage and how the whole
// compares. One development is timed (it takes seconds); each stage reports its share of it.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ratio_report.h"
#include "tools/develop/develop_pipeline.h"
#include "tools/develop/raster_output.h"

namespace varnix::bench {
namespace {

namespace dv = varnix::develop;

std::filesystem::path ScratchDir() { return std::filesystem::temp_directory_path() / "varnix-develop-bench"; }

// The 24-megapixel sample, written once per run by the sample generator.
const std::filesystem::path& RawFile() {
  static const std::filesystem::path path = [] {
    std::filesystem::create_directories(ScratchDir());
    const std::string command = std::string(VARNIX_BENCH_PYTHON) + " " + VARNIX_BENCH_SOURCE_DIR +
                                "/scripts/make_raw_samples.py --set bench --out " + ScratchDir().string() +
                                " --lens-tool " + VARNIX_RAW_SAMPLE_LENS + " > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sample generation failed: " + command);
    return ScratchDir() / "canon_rggb_24mp.dng";
  }();
  return path;
}

const dv::DevelopReport& Developed() {
  static const dv::DevelopReport report = [] {
    dv::DevelopOptions options;
    options.input = RawFile();
    options.output = ScratchDir() / "develop.png";
    options.force = true;
    return dv::Develop(options);
  }();
  return report;
}

void BM_Develop(benchmark::State& state, double dv::StageTimes::*stage) {
  const dv::DevelopReport& report = Developed();
  for (auto _ : state) state.SetIterationTime(report.times.*stage / 1000.0);
  if (stage == &dv::StageTimes::demosaic) {
    const nlohmann::json profile = nlohmann::json::parse(report.profile_json);
    state.counters["tiles"] = profile["tile_count"].get<double>();
    for (const auto& [range, ms] : profile["ranges_ms"].items()) {
      if (ms.get<double>() > 0.0) state.counters[range + "_ms"] = ms.get<double>();
    }
  }
  if (stage == &dv::StageTimes::lens && !report.lens.Resolved()) {
    state.SkipWithError("the sample's lens did not resolve");
  }
}

// LibRaw's own development of the same file into a PNG: decode, AHD demosaic, its colour conversion.
void BM_LibRawDevelop(benchmark::State& state) {
  const std::filesystem::path out = ScratchDir() / "libraw.png";
  for (auto _ : state) {
    auto raw = std::make_unique<LibRaw>();
    raw->imgdata.params.output_bps = 16;
    raw->imgdata.params.use_camera_wb = 1;
    if (raw->open_file(RawFile().c_str()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
        raw->dcraw_process() != LIBRAW_SUCCESS) {
      state.SkipWithError("LibRaw could not develop the sample");
      return;
    }
    int error = 0;
    libraw_processed_image_t* image = raw->dcraw_make_mem_image(&error);
    const cv::Mat rgb(image->height, image->width, CV_16UC3, image->data);
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    dv::WriteRaster(bgr, {}, {}, out, true);
    LibRaw::dcraw_clear_mem(image);
  }
}

#define VARNIX_DEVELOP_STAGE(stage)                            \
  BENCHMARK_CAPTURE(BM_Develop, stage, &dv::StageTimes::stage) \
      ->UseManualTime()                                        \
      ->Unit(benchmark::kMillisecond)                          \
      ->Iterations(1)
VARNIX_DEVELOP_STAGE(total);
VARNIX_DEVELOP_STAGE(decode);
VARNIX_DEVELOP_STAGE(load_weights);
VARNIX_DEVELOP_STAGE(demosaic);
VARNIX_DEVELOP_STAGE(colour);
VARNIX_DEVELOP_STAGE(lens);
VARNIX_DEVELOP_STAGE(encode);
BENCHMARK(BM_LibRawDevelop)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace varnix::bench

int main(int argc, char** argv) {
  std::vector<varnix::bench::RatioPair> pairs;
  for (const char* stage : {"total", "decode", "load_weights", "demosaic", "colour", "lens", "encode"}) {
    pairs.push_back({std::string(stage) + " / LibRaw develop",
                     std::string("BM_Develop/") + stage + "/iterations:1/manual_time",
                     "BM_LibRawDevelop/iterations:1"});
  }
  return varnix::bench::RunWithRatios(argc, argv, pairs);
}
