#include "tools/develop/raster_output.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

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

TEST(RasterOutputTest, PicksTheFormatByExtension) {
  EXPECT_EQ(RasterExtension("a/b.png"), ".png");
  EXPECT_EQ(RasterExtension("b.PNG"), ".png");
  EXPECT_EQ(RasterExtension("b.tif"), ".tif");
  EXPECT_EQ(RasterExtension("b.TIFF"), ".tif");
  EXPECT_EQ(RasterExtension("b.jpg"), std::nullopt);
  EXPECT_EQ(RasterExtension("png"), std::nullopt);
}

TEST(RasterOutputTest, WritesSixteenBitPngAndTiffThatReadBackExactly) {
  ScratchDir dir;
  const cv::Mat image = Gradient16(23, 11);
  for (const char* name : {"out.png", "out.tiff"}) {
    WriteRaster(image, dir / name, false);
    const cv::Mat back = cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_16UC3) << name;
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0) << name;
  }
  EXPECT_EQ(FilesIn(dir.path()), 2);
}

TEST(RasterOutputTest, NeverReplacesAFileWithoutForceAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  const std::filesystem::path path = dir.WriteFile("out.png", "precious");
  EXPECT_EQ(CodeOf([&] { CheckOutputPath(path, false); }), ExitCode::kOutputExists);
  EXPECT_EQ(CodeOf([&] { WriteRaster(Gradient16(4, 4), path, false); }), ExitCode::kOutputExists);
  EXPECT_EQ(ReadFile(path), "precious");
  EXPECT_EQ(FilesIn(dir.path()), 1);

  EXPECT_EQ(CodeOf([&] { CheckOutputPath(path, true); }), ExitCode::kOk);
  WriteRaster(Gradient16(4, 4), path, true);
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
    EXPECT_EQ(CodeOf([&] { WriteRaster(Gradient16(4, 4), path, true); }), ExitCode::kOutputUnwritable) << path;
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
