// The generated samples developed end to end by varnix-develop, against the scenes they were made from.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "tools/develop/develop_runner.h"
#include "tools/develop/develop_samples.h"
#include "tools/develop/picture_metadata_probe.h"
#include "tools/develop/raster_output.h"

namespace varnix::develop {
namespace {

using varnix::testing::ReadFile;
using varnix::testing::ScratchDir;
using varnix::testing::ShellQuote;

struct Developed {
  cv::Mat picture;  // CV_32FC3, blue first, sRGB-encoded values in [0, 1]
  nlohmann::json summary;
};

cv::Mat ReadPicture(const std::filesystem::path& path) {
  const cv::Mat stored = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(stored.type(), CV_16UC3) << path;
  cv::Mat picture;
  stored.convertTo(picture, CV_32FC3, 1.0 / 65535.0);
  return picture;
}

Developed DevelopFile(const ScratchDir& dir, const std::filesystem::path& raw,
                      const std::vector<std::string>& options) {
  const std::filesystem::path out = dir / (raw.stem().string() + std::to_string(options.size()) + ".png");
  std::vector<std::string> arguments = {raw.string(), "-o", out.string(), "--json", "--force"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  const test::ProgramRun run = test::RunDevelop(dir, arguments);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");  // nothing on standard error, and no progress bar off a terminal
  return {ReadPicture(out), nlohmann::json::parse(run.out)};
}

Developed DevelopSample(const ScratchDir& dir, const std::string& name, const std::vector<std::string>& options = {}) {
  return DevelopFile(dir, test::Samples("test").dir / (name + ".dng"), options);
}

// LibRaw's own development of `raw` (camera white balance, 16 bits), as its dcraw_emu writes it.
cv::Mat LibRawPicture(const ScratchDir& dir, const std::filesystem::path& raw) {
  const std::filesystem::path out = dir / (raw.stem().string() + ".libraw.tiff");
  const std::string command = "dcraw_emu -w -T -6 -W -Z " + ShellQuote(out.string()) + " " + ShellQuote(raw.string());
  EXPECT_EQ(std::system((command + " > /dev/null").c_str()), 0) << command;
  return cv::imread(out.string(), cv::IMREAD_UNCHANGED);
}

// Grey values with mean 0 and variance 1: developments whose tone and colour differ compare by shape.
cv::Mat Standardised(const cv::Mat& picture) {
  cv::Mat grey;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(grey, CV_64FC1);
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(grey, mean, deviation);
  return (grey - mean[0]) / deviation[0];
}

// The sample's source scene as the developed picture should show it: the whole sensor, enlarged about
// its centre by lens correction's automatic scale.
cv::Mat ExpectedPicture(const std::string& name, const nlohmann::json& summary) {
  const test::SampleSet& samples = test::Samples("test");
  const nlohmann::json& sample = samples.manifest[name];
  const int flip = sample["orientation"].get<int>() == 6 ? 6 : 0;
  const cv::Mat on_sensor = Orient(ReadPicture(samples.dir / sample["source"].get<std::string>()), flip == 6 ? 5 : 0);
  const auto& lens = summary["lens_correction"];
  const double scale = lens.contains("scale") ? lens["scale"].get<double>() : 1.0;
  const double cx = (on_sensor.cols - 1) / 2.0;
  const double cy = (on_sensor.rows - 1) / 2.0;
  cv::Mat map_x(on_sensor.size(), CV_32FC1);
  cv::Mat map_y(on_sensor.size(), CV_32FC1);
  for (int y = 0; y < on_sensor.rows; ++y) {
    for (int x = 0; x < on_sensor.cols; ++x) {
      map_x.at<float>(y, x) = static_cast<float>(cx + (x - cx) / scale);
      map_y.at<float>(y, x) = static_cast<float>(cy + (y - cy) / scale);
    }
  }
  cv::Mat expected;
  cv::remap(on_sensor, expected, map_x, map_y, cv::INTER_LANCZOS4, cv::BORDER_REFLECT_101);
  return Orient(expected, flip);
}

// PSNR (peak 1) over the pixels `mask` selects.
double Psnr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  EXPECT_EQ(a.size(), b.size());
  cv::Mat diff;
  cv::subtract(a, b, diff);
  const double mse = cv::mean(diff.mul(diff), mask).dot(cv::Scalar(1, 1, 1)) / 3.0;
  return 10.0 * std::log10(1.0 / mse);
}

cv::Mat WholePicture(cv::Size size) { return cv::Mat(size, CV_8UC1, cv::Scalar(255)); }

// The pixels within `width` of the picture's border.
cv::Mat EdgeBand(cv::Size size, int width) {
  cv::Mat mask = WholePicture(size);
  mask(cv::Rect(width, width, size.width - 2 * width, size.height - 2 * width)).setTo(0);
  return mask;
}

// Sub-pixel centre of the dark line crossing a light field near `guess`, along `profile` (one column
// or row of grey values): the mean of the positions within 12 pixels weighted by how much darker than
// the field they are (the field's own noise does not count).
double LineCentre(const cv::Mat& profile, double guess, double field) {
  double sum = 0.0;
  double weighted = 0.0;
  for (int i = static_cast<int>(std::lround(guess)) - 12; i <= static_cast<int>(std::lround(guess)) + 12; ++i) {
    if (i < 0 || i >= static_cast<int>(profile.total())) continue;
    const double darkness = std::max(0.0, 0.9 * field - profile.at<float>(i));
    sum += darkness;
    weighted += darkness * i;
  }
  return sum > 0.0 ? weighted / sum : guess;
}

// Largest distance (pixels) of the chart's lines from the straight lines fitted through them. Each
// line is followed in 16-pixel segments (the mean centre of each), which keeps the bend a lens gives
// and averages out the demosaic's pixel-to-pixel noise on a one-pixel line.
double LargestLineBend(const cv::Mat& picture, const nlohmann::json& summary) {
  cv::Mat grey;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  const auto& lens = summary["lens_correction"];
  const double scale = lens.contains("scale") ? lens["scale"].get<double>() : 1.0;
  // Lines of the ideal chart lie every 64 pixels from the sensor's centre; the picture shows the whole
  // sensor, enlarged by `scale` about its centre.
  const cv::Point2d centre((picture.cols - 1) / 2.0, (picture.rows - 1) / 2.0);
  const double field = *std::max_element(grey.begin<float>(), grey.end<float>());
  constexpr int kMargin = 24;
  constexpr int kSegment = 16;
  double largest = 0.0;
  for (const bool horizontal : {true, false}) {
    const int along = horizontal ? grey.cols : grey.rows;
    const int across = horizontal ? grey.rows : grey.cols;
    for (int k = -20; k <= 20; ++k) {
      const cv::Point2d line = centre + cv::Point2d(64.0 * k, 64.0 * k) * scale;
      const double position = horizontal ? line.y : line.x;
      if (position < kMargin || position > across - 1 - kMargin) continue;
      std::vector<cv::Point2d> segments;
      for (int start = kMargin; start + kSegment < along - kMargin; start += kSegment) {
        double sum = 0.0;
        int count = 0;
        for (int t = start; t < start + kSegment; ++t) {
          // Skip where a crossing line darkens the whole profile.
          const double crossing = (horizontal ? t - centre.x : t - centre.y) / scale;
          const double from_crossing = std::fabs(crossing - 64.0 * std::round(crossing / 64.0)) * scale;
          if (from_crossing < 14.0) continue;
          const cv::Mat profile = horizontal ? grey.col(t) : grey.row(t).t();
          sum += LineCentre(profile, position, field);
          ++count;
        }
        if (count > kSegment / 2) segments.emplace_back(start + kSegment / 2.0, sum / count);
      }
      cv::Vec4d fitted;
      cv::fitLine(segments, fitted, cv::DIST_L2, 0, 0.01, 0.01);
      for (const cv::Point2d& p : segments) {
        largest = std::max(largest, std::fabs((p.x - fitted[2]) * fitted[1] - (p.y - fitted[3]) * fitted[0]));
      }
    }
  }
  return largest;
}

TEST(DevelopEndToEndTest, PhotographsMatchTheirSourceOnceTheLensIsCorrected) {
  ScratchDir dir;
  const struct {
    const char* name;
    const char* kind;
    const char* lens;
  } cases[] = {
      {"canon_rggb_astronaut", "bayer", "Canon EF 24-105mm f/4L IS USM"},
      {"fuji_xtrans_motorcycle", "xtrans", "XF18-55mmF2.8-4 R LM OIS"},
  };
  for (const auto& c : cases) {
    const Developed corrected = DevelopSample(dir, c.name);
    const Developed uncorrected = DevelopSample(dir, c.name, {"--no-lens"});
    const nlohmann::json& summary = corrected.summary;
    ASSERT_EQ(summary["lens_correction"]["status"], "resolved") << c.name;
    EXPECT_EQ(summary["lens_correction"]["lens_model"], c.lens) << c.name;
    EXPECT_EQ(summary["cfa"]["kind"], c.kind) << c.name;
    EXPECT_EQ(summary["demosaic"]["backend"], "cuda") << c.name;
    EXPECT_EQ(summary["demosaic"]["path"], "whole frame") << c.name;
    EXPECT_EQ(summary["demosaic_profile"]["tile_count"], summary["demosaic"]["tiles"]) << c.name;
    for (const char* stage : {"decode", "load_weights", "demosaic", "colour", "lens", "encode", "total"}) {
      EXPECT_GE(summary["stages_ms"][stage].get<double>(), 0.0) << stage;
    }
    const cv::Mat expected = ExpectedPicture(c.name, summary);
    const cv::Size size = expected.size();
    const double psnr = Psnr(corrected.picture, expected, WholePicture(size));
    const double psnr_edges = Psnr(corrected.picture, expected, EdgeBand(size, 16));
    const double psnr_uncorrected =
        Psnr(uncorrected.picture, ExpectedPicture(c.name, uncorrected.summary), WholePicture(size));
    std::printf(
        "%s: PSNR %.2f dB against the source over the whole picture, %.2f dB in its 16-pixel edge band "
        "(%.2f dB without lens correction)\n",
        c.name, psnr, psnr_edges, psnr_uncorrected);
    EXPECT_GE(psnr, 30.0) << c.name;
    EXPECT_GE(psnr_edges, 30.0) << c.name;
    EXPECT_GT(psnr, psnr_uncorrected + 3.0) << c.name;
  }
}

TEST(DevelopEndToEndTest, ChartLinesComeOutStraightOnBothLensBackends) {
  ScratchDir dir;
  const Developed corrected = DevelopSample(dir, "nikon_bggr_chart");
  const Developed on_opencl = DevelopSample(dir, "nikon_bggr_chart", {"--lens-backend", "opencl"});
  const Developed uncorrected = DevelopSample(dir, "nikon_bggr_chart", {"--no-lens"});
  const double bend = LargestLineBend(corrected.picture, corrected.summary);
  const double bend_uncorrected = LargestLineBend(uncorrected.picture, uncorrected.summary);
  std::printf("chart: lines bend by at most %.3f px corrected, %.2f px uncorrected\n", bend, bend_uncorrected);
  EXPECT_LT(bend, 0.5);
  EXPECT_GT(bend_uncorrected, 0.75);  // the lens bends them by about a pixel at this size
  EXPECT_EQ(on_opencl.summary["lens_correction"]["backend"], "opencl");
  cv::Mat diff;
  cv::absdiff(corrected.picture, on_opencl.picture, diff);
  EXPECT_LT(cv::mean(diff.reshape(1))[0], 1e-3);
}

TEST(DevelopEndToEndTest, DemosaicOnOpenClGivesTheCudaPicture) {
  ScratchDir dir;
  for (const char* name : {"canon_rggb_astronaut", "fuji_xtrans_motorcycle"}) {
    const Developed on_cuda = DevelopSample(dir, name, {"--no-lens"});
    const Developed on_opencl = DevelopSample(dir, name, {"--no-lens", "--demosaic-backend", "opencl"});
    nlohmann::json demosaic = on_cuda.summary["demosaic"];  // the same path and tiles, on the other backend
    demosaic["backend"] = "opencl";
    EXPECT_EQ(on_opencl.summary["demosaic"], demosaic) << name;
    EXPECT_EQ(on_opencl.summary["demosaic_profile"]["tile_count"], on_opencl.summary["demosaic"]["tiles"]) << name;
    EXPECT_EQ(on_opencl.summary["sizes"], on_cuda.summary["sizes"]) << name;
    ASSERT_EQ(on_opencl.picture.size(), on_cuda.picture.size()) << name;
    cv::Mat diff;
    cv::absdiff(on_cuda.picture, on_opencl.picture, diff);
    double largest = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &largest);
    EXPECT_LE(largest * 65535.0, 2.0) << name;  // 16-bit steps: the kernels agree to rounding
  }
}

// Eight demosaic passes: a picture of the same size, unlike one pass's where the network's errors depend
// on direction and filter phase, yet close to it and no further from the source. A pass turned back
// wrong, or demosaicked with a pattern that does not follow its mosaic, would be far from both. X-Trans,
// whose flips move the phase across the 6-pixel period; Bayer's are in the ensemble's own test.
TEST(DevelopEndToEndTest, EightDemosaicPassesGiveAClosePictureOfTheSameSize) {
  ScratchDir dir;
  const std::string name = "fuji_xtrans_motorcycle";
  const Developed one = DevelopSample(dir, name);
  const Developed eight = DevelopSample(dir, name, {"--passes", "8"});
  EXPECT_EQ(one.summary["demosaic"]["passes"], 1);
  EXPECT_EQ(eight.summary["demosaic"]["passes"], 8);
  ASSERT_EQ(eight.picture.size(), one.picture.size());
  const cv::Mat whole = WholePicture(one.picture.size());
  const cv::Mat expected = ExpectedPicture(name, one.summary);
  const double apart = Psnr(eight.picture, one.picture, whole);
  const double psnr_one = Psnr(one.picture, expected, whole);
  const double psnr_eight = Psnr(eight.picture, expected, whole);
  std::printf("%s: 8 passes %.2f dB from 1 pass; against the source %.2f dB (1 pass %.2f dB)\n", name.c_str(), apart,
              psnr_eight, psnr_one);
  EXPECT_LT(apart, 60.0);
  EXPECT_GT(apart, 40.0);
  EXPECT_GT(psnr_eight, psnr_one - 0.1);
}

// The same mosaic with EXIF orientations 1 to 8 against LibRaw's development of each: every one turned
// and mirrored as LibRaw turns it, and the scene unlike itself under any other of the eight.
TEST(DevelopEndToEndTest, TurnsAndMirrorsEveryOrientationAsLibRawDoes) {
  const test::SampleSet& samples = test::Samples("orientations");
  ScratchDir dir;
  std::vector<cv::Mat> ours;
  std::vector<cv::Mat> libraw;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::filesystem::path raw = samples.dir / ("orientation_" + std::to_string(orientation) + ".dng");
    ours.push_back(Standardised(DevelopFile(dir, raw, {"--no-lens"}).picture));
    libraw.push_back(Standardised(LibRawPicture(dir, raw)));
    ASSERT_EQ(ours.back().size(), libraw.back().size()) << orientation;
  }
  for (size_t a = 0; a < ours.size(); ++a) {
    for (size_t b = 0; b < libraw.size(); ++b) {
      if (ours[a].size() != libraw[b].size()) continue;
      const double correlation = ours[a].dot(libraw[b]) / static_cast<double>(ours[a].total());
      if (a == b) {
        EXPECT_GT(correlation, 0.95) << "orientation " << a + 1;
      } else {
        EXPECT_LT(correlation, 0.6) << "orientation " << a + 1 << " against LibRaw's " << b + 1;
      }
    }
  }
}

// The whole visible area, as LibRaw develops it, whatever filter phase the sides end on. Not the damaged
// set's originals: LibRaw's own X-Trans demosaic fails on pictures that small.
TEST(DevelopEndToEndTest, DevelopsLibRawsSizeOfEverySample) {
  ScratchDir dir;
  std::vector<std::filesystem::path> raws;
  for (const char* set : {"test", "orientations"}) {
    const test::SampleSet& samples = test::Samples(set);
    for (const auto& [name, sample] : samples.manifest.items())
      raws.push_back(samples.dir / sample["file"].get<std::string>());
  }
  ASSERT_EQ(raws.size(), 11u);
  for (const std::filesystem::path& raw : raws) {
    const Developed developed = DevelopFile(dir, raw, {"--no-lens"});
    EXPECT_EQ(developed.picture.size(), LibRawPicture(dir, raw).size()) << raw.filename();
    const nlohmann::json& sizes = developed.summary["sizes"];
    EXPECT_EQ(sizes["raw"][0].get<int>() * sizes["raw"][1].get<int>(), developed.picture.total()) << raw.filename();
  }
}

TEST(DevelopEndToEndTest, PngAndJpegCarryTheCamerasExifAndTheSrgbProfile) {
  ScratchDir dir;
  const test::SampleSet& samples = test::Samples("test");
  const nlohmann::json& sample = samples.manifest["fuji_xtrans_motorcycle"];
  ASSERT_EQ(sample["orientation"], 6);  // the picture is turned upright, so the file says orientation 1
  for (const char* name : {"out.png", "out.jpg"}) {
    const test::ProgramRun run = test::RunDevelop(
        dir, {(samples.dir / sample["file"].get<std::string>()).string(), "-o", (dir / name).string(), "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const nlohmann::json summary = nlohmann::json::parse(run.out);
    const test::PictureMetadata found = test::ReadPictureMetadata(dir / name);
    test::ExpectSrgbProfile(found.icc_profile, name);
    const std::pair<const char*, std::string> texts[] = {
        {"Exif.Image.Make", summary["camera"]["make"]},
        {"Exif.Image.Model", summary["camera"]["model"]},
        {"Exif.Image.Orientation", "1"},
        {"Exif.Photo.LensMake", sample["lens_make"]},
        {"Exif.Photo.LensModel", sample["lens_model"]},
        {"Exif.Photo.ExposureTime", "1/125"},
        {"Exif.Photo.DateTimeOriginal", "2023:06:14 09:41:27"},
    };
    for (const auto& [key, text] : texts) EXPECT_EQ(test::ExifText(found.exif, key), text) << name << " " << key;
    for (const auto& [key, value] : {std::pair{"Exif.Photo.FNumber", sample["aperture"].get<float>()},
                                     {"Exif.Photo.FocalLength", sample["focal"].get<float>()}}) {
      const auto datum = found.exif.findKey(Exiv2::ExifKey(key));
      ASSERT_NE(datum, found.exif.end()) << name << " " << key;
      EXPECT_FLOAT_EQ(datum->toFloat(), value) << name << " " << key;
    }
  }
  // The JPEG is the PNG's picture in 8 bits, at quality 92.
  const cv::Mat png = cv::imread((dir / "out.png").string(), cv::IMREAD_UNCHANGED);
  const cv::Mat jpeg = cv::imread((dir / "out.jpg").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(jpeg.type(), CV_8UC3);
  ASSERT_EQ(jpeg.size(), png.size());
  cv::Mat png8;
  png.convertTo(png8, CV_8U, 1.0 / 257.0);
  const double psnr = cv::PSNR(jpeg, png8);
  std::printf("fuji_xtrans_motorcycle: JPEG at quality 92 against the PNG: PSNR %.2f dB\n", psnr);
  EXPECT_GT(psnr, 35.0);
}

// Over the tiles of one file, and over each file of several with its number.
TEST(DevelopEndToEndTest, DrawsTheProgressBarOnATerminal) {
  ScratchDir dir;
  const std::filesystem::path damaged = test::Samples("damaged").dir;
  const struct {
    std::vector<std::filesystem::path> inputs;
    std::filesystem::path output;
    std::vector<std::string> bars;
  } cases[] = {
      {{test::Samples("test").dir / "fuji_xtrans_motorcycle.dng"},
       dir / "out.png",
       {"demosaic [##############################] 1/1"}},
      {{damaged / "canon_rggb.dng", damaged / "fuji_xtrans.dng"},
       dir / "batch/",
       {"file 1/2 demosaic [##############################] 1/1",
        "file 2/2 demosaic [##############################] 1/1"}},
  };
  for (const auto& c : cases) {
    std::string develop = ShellQuote(VARNIX_DEVELOP_PROGRAM) + " -o " + ShellQuote(c.output.string());
    for (const std::filesystem::path& input : c.inputs) develop += " " + ShellQuote(input.string());
    // script(1) gives the program a terminal.
    ASSERT_EQ(std::system(("script -qec " + ShellQuote(develop + " 2> /dev/tty") + " /dev/null > " +
                           ShellQuote((dir / "terminal").string()))
                              .c_str()),
              0);
    const std::string terminal = ReadFile(dir / "terminal");
    for (const std::string& bar : c.bars) EXPECT_NE(terminal.find(bar), std::string::npos) << terminal;
  }
}

}  // namespace
}  // namespace varnix::develop
