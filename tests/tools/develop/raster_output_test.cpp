#include "tools/develop/raster_output.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <fstream>

#include "platform/scratch_dir.h"
#include "tools/develop/develop_error.h"

namespace varnix::develop {
namespace {

using varnix::testing::ReadFile;
using varnix::testing::ScratchDir;

cv::Mat Gradient16(int width, int height) {
  cv::Mat image(height, width, CV_16UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at<cv::Vec3w>(y, x) = {static_cast<uint16_t>(x * 1000 + y), static_cast<uint16_t>(65535 - x * 7),
                                   static_cast<uint16_t>(y * 3001)};
    }
  }
  return image;
}

// A smooth picture whose channels differ, as a lossy encoder should keep it.
cv::Mat Smooth16(int width, int height) {
  cv::Mat image(height, width, CV_16UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at<cv::Vec3w>(y, x) = {static_cast<uint16_t>(65535 * x / width), static_cast<uint16_t>(65535 * y / height),
                                   static_cast<uint16_t>(20000 + 30000 * std::sin(0.05 * (x + y)))};
    }
  }
  return image;
}

RasterSettings Settings(RasterFormat format, int quality = 92) { return {format, quality}; }

int FilesIn(const std::filesystem::path& dir) {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

ExitCode CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const DevelopError& error) {
    return error.code();
  }
  return ExitCode::kOk;
}

TEST(RasterOutputTest, PicksTheFormatByExtensionOrName) {
  const struct {
    const char* path;
    std::optional<RasterFormat> format;
  } extensions[] = {{"a/b.png", RasterFormat::kPng}, {"b.PNG", RasterFormat::kPng},  {"b.tif", RasterFormat::kTiff},
                    {"b.TIFF", RasterFormat::kTiff}, {"b.jpg", RasterFormat::kJpeg}, {"b.JPEG", RasterFormat::kJpeg},
                    {"b.gif", std::nullopt},         {"png", std::nullopt},          {"b.jpg.txt", std::nullopt}};
  for (const auto& c : extensions) EXPECT_EQ(RasterFormatOf(c.path), c.format) << c.path;
  EXPECT_EQ(RasterFormatNamed("png"), RasterFormat::kPng);
  EXPECT_EQ(RasterFormatNamed("tiff"), RasterFormat::kTiff);
  EXPECT_EQ(RasterFormatNamed("jpeg"), RasterFormat::kJpeg);
  for (const char* name : {"jpg", "PNG", "gif", ""}) EXPECT_EQ(RasterFormatNamed(name), std::nullopt) << name;
}

TEST(RasterOutputTest, WritesSixteenBitPngAndTiffThatReadBackExactly) {
  ScratchDir dir;
  const cv::Mat image = Gradient16(23, 11);
  for (const auto& [name, format] : {std::pair{"out.png", RasterFormat::kPng}, {"out.tiff", RasterFormat::kTiff}}) {
    WriteRaster(image, Settings(format), dir / name, false);
    const cv::Mat back = cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_16UC3) << name;
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0) << name;
  }
  EXPECT_EQ(FilesIn(dir.path()), 2);
}

TEST(RasterOutputTest, WritesAnEightBitJpegAtTheQualityAsked) {
  ScratchDir dir;
  const cv::Mat image = Smooth16(160, 120);
  cv::Mat expected;
  image.convertTo(expected, CV_8U, 1.0 / 257.0);
  double previous_error = 1e9;
  size_t previous_size = 0;
  for (const int quality : {10, 50, 92, 100}) {
    const std::filesystem::path path = dir / ("q" + std::to_string(quality) + ".jpg");
    WriteRaster(image, Settings(RasterFormat::kJpeg, quality), path, false);
    const cv::Mat back = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_8UC3) << quality;
    ASSERT_EQ(back.size(), image.size()) << quality;
    const double error = cv::norm(back, expected, cv::NORM_L1) / static_cast<double>(expected.total() * 3);
    const size_t size = std::filesystem::file_size(path);
    EXPECT_LT(error, previous_error) << quality;
    EXPECT_GT(size, previous_size) << quality;
    previous_error = error;
    previous_size = size;
  }
  // Quality 100: a few 8-bit steps on average, what halving the colour resolution each way (libjpeg's
  // 4:2:0) costs on these steep colour ramps; channels in the wrong order would cost tens.
  EXPECT_LT(previous_error, 3.0);
}

TEST(RasterOutputTest, NeverReplacesAFileWithoutForceAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  const std::filesystem::path path = dir.WriteFile("out.png", "precious");
  EXPECT_EQ(CodeOf([&] { CheckOutputPath(path, false); }), ExitCode::kOutputExists);
  EXPECT_EQ(CodeOf([&] { WriteRaster(Gradient16(4, 4), {}, path, false); }), ExitCode::kOutputExists);
  EXPECT_EQ(ReadFile(path), "precious");
  EXPECT_EQ(FilesIn(dir.path()), 1);

  EXPECT_EQ(CodeOf([&] { CheckOutputPath(path, true); }), ExitCode::kOk);
  WriteRaster(Gradient16(4, 4), {}, path, true);
  EXPECT_EQ(cv::imread(path.string(), cv::IMREAD_UNCHANGED).cols, 4);
  EXPECT_EQ(FilesIn(dir.path()), 1);
}

TEST(RasterOutputTest, ReportsAnUnwritableDestinationBeforeAndAfterTheWork) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "folder.png");
  const std::filesystem::path file = dir.WriteFile("file", "x");
  // sysfs takes no new file, not even from root.
  for (const std::filesystem::path& path :
       {dir / "missing/out.png", dir / "folder.png", file / "out.png", std::filesystem::path("/sys/out.png")}) {
    EXPECT_EQ(CodeOf([&] { CheckOutputPath(path, true); }), ExitCode::kOutputUnwritable) << path;
    EXPECT_EQ(CodeOf([&] { WriteRaster(Gradient16(4, 4), {}, path, true); }), ExitCode::kOutputUnwritable) << path;
  }
  EXPECT_EQ(FilesIn(dir.path()), 2);
}

// Picture 1 2 3 / 4 5 6 as each LibRaw orientation shows it.
TEST(RasterOutputTest, TurnsThePictureUprightForEveryLibRawOrientation) {
  const cv::Mat image = (cv::Mat_<uint16_t>(2, 3) << 1, 2, 3, 4, 5, 6);
  const struct {
    int flip;
    cv::Mat expected;
  } cases[] = {
      {0, image.clone()},
      {1, (cv::Mat_<uint16_t>(2, 3) << 3, 2, 1, 6, 5, 4)},  // mirrored left to right
      {2, (cv::Mat_<uint16_t>(2, 3) << 4, 5, 6, 1, 2, 3)},  // upside down, mirrored
      {3, (cv::Mat_<uint16_t>(2, 3) << 6, 5, 4, 3, 2, 1)},  // half a turn
      {4, (cv::Mat_<uint16_t>(3, 2) << 1, 4, 2, 5, 3, 6)},  // transposed
      {5, (cv::Mat_<uint16_t>(3, 2) << 3, 6, 2, 5, 1, 4)},  // a quarter turn counter-clockwise
      {6, (cv::Mat_<uint16_t>(3, 2) << 4, 1, 5, 2, 6, 3)},  // a quarter turn clockwise
      {7, (cv::Mat_<uint16_t>(3, 2) << 6, 3, 5, 2, 4, 1)},  // transposed across the other diagonal
  };
  for (const auto& c : cases) {
    const cv::Mat upright = Orient(image, c.flip);
    ASSERT_EQ(upright.size(), c.expected.size()) << c.flip;
    EXPECT_EQ(cv::norm(upright, c.expected, cv::NORM_INF), 0.0) << c.flip;
  }
  EXPECT_EQ(cv::norm(image, cases[0].expected, cv::NORM_INF), 0.0) << "the input is left as it was";
}

}  // namespace
}  // namespace varnix::develop
