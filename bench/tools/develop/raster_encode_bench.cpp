// Writing a developed 24-megapixel picture into each format with its sRGB profile and EXIF, against
// OpenCV's encoder of the same format without them, in the same run: the ratio lines show what the
// project's own PNG and JPEG writers and the metadata cost. The picture is a smooth field under
// sensor-like noise, which is what makes a 16-bit photograph compress as it does.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "common/ratio_report.h"
#include "tools/develop/raster_encoders.h"
#include "tools/develop/raster_output.h"

namespace varnix::bench {
namespace {

namespace dv = varnix::develop;

const cv::Mat& Picture() {
  static const cv::Mat picture = [] {
    cv::Mat coarse(30, 45, CV_32FC3);
    cv::randu(coarse, 4000.0f, 60000.0f);
    cv::Mat field;
    cv::resize(coarse, field, cv::Size(6000, 4000), 0, 0, cv::INTER_CUBIC);
    cv::Mat noise(field.size(), CV_32FC3);
    cv::randn(noise, 0.0f, 150.0f);
    cv::Mat bgr16;
    cv::Mat(field + noise).convertTo(bgr16, CV_16UC3);
    return bgr16;
  }();
  return picture;
}

dv::ShotMetadata Shot() {
  dv::ShotMetadata shot;
  shot.camera_maker = "Canon";
  shot.camera_model = "Canon EOS 5D Mark III";
  shot.lens_model = "EF24-105mm f/4L IS USM";
  shot.focal_length = 24.0f;
  shot.aperture = 4.0f;
  shot.exposure_time = 1.0f / 125.0f;
  shot.iso = 200.0f;
  return shot;
}

std::vector<uint8_t> Encode(dv::RasterFormat format, const dv::ShotMetadata& shot) {
  switch (format) {
    case dv::RasterFormat::kPng: return dv::EncodePng(Picture(), shot);
    case dv::RasterFormat::kTiff: return dv::EncodeTiff(Picture(), shot);
    case dv::RasterFormat::kJpeg: return dv::EncodeJpeg(Picture(), 92, shot);
  }
  return {};
}

// OpenCV's encoders at the settings the project's writers use (fastest PNG, quality 92), the JPEG's
// conversion to 8 bits included.
std::vector<uint8_t> EncodeWithOpenCv(dv::RasterFormat format) {
  std::vector<uint8_t> file;
  if (format == dv::RasterFormat::kJpeg) {
    cv::Mat bgr8;
    Picture().convertTo(bgr8, CV_8U, 1.0 / 257.0);
    cv::imencode(".jpg", bgr8, file, {cv::IMWRITE_JPEG_QUALITY, 92});
  } else {
    cv::imencode(format == dv::RasterFormat::kPng ? ".png" : ".tif", Picture(), file);
  }
  return file;
}

void BM_Encode(benchmark::State& state, dv::RasterFormat format) {
  const dv::ShotMetadata shot = Shot();
  size_t bytes = 0;
  for (auto _ : state) bytes = Encode(format, shot).size();
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_OpenCv(benchmark::State& state, dv::RasterFormat format) {
  size_t bytes = 0;
  for (auto _ : state) bytes = EncodeWithOpenCv(format).size();
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

#define VARNIX_ENCODE_PAIR(name, format)                                                    \
  BENCHMARK_CAPTURE(BM_Encode, name, format)->Unit(benchmark::kMillisecond)->Iterations(3); \
  BENCHMARK_CAPTURE(BM_OpenCv, name, format)->Unit(benchmark::kMillisecond)->Iterations(3)
VARNIX_ENCODE_PAIR(png, dv::RasterFormat::kPng);
VARNIX_ENCODE_PAIR(tiff, dv::RasterFormat::kTiff);
VARNIX_ENCODE_PAIR(jpeg, dv::RasterFormat::kJpeg);

}  // namespace
}  // namespace varnix::bench

int main(int argc, char** argv) {
  std::vector<varnix::bench::RatioPair> pairs;
  for (const char* format : {"png", "tiff", "jpeg"}) {
    const std::string suffix = std::string("/") + format + "/iterations:3";
    pairs.push_back(
        {std::string(format) + " with metadata / OpenCV without", "BM_Encode" + suffix, "BM_OpenCv" + suffix});
  }
  return varnix::bench::RunWithRatios(argc, argv, pairs);
}
