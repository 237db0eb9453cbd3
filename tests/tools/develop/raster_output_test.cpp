/*
 * Tests raster output in several areas. These include choosing a format by extension or name,
 * exact 16-bit PNG and TIFF output and 8-bit JPEG output, the sRGB profile and EXIF each format
 * embeds, and byte-for-byte repeatability. They also cover the error codes for existing,
 * unwritable and unencodable destinations, and Orient's handling of the eight LibRaw flips.
 * Helpers build synthetic 16-bit images and a fully filled ShotMetadata. CodeOf turns a thrown
 * DevelopError into its exit code, so the up-front path check and the write can be compared on the
 * same path. Each test counts the files in its ScratchDir to show that nothing partial or
 * temporary is left behind.
 */
#include "tools/develop/raster_output.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <thread>

#include "platform/scratch_dir.h"
#include "tools/develop/develop_error.h"
#include "tools/develop/picture_metadata_probe.h"

namespace varnix::develop {
namespace {

using varnix::testing::ReadFile;
using varnix::testing::ScratchDir;

cv::Mat Gradient16(int width, int height) {
  cv::Mat image(height, width, CV_16UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The static_cast truncates to 16 bits, so the ramps wrap. For example, x=300 and y=96 give
      // 300096, which is stored as 37952 in the first channel. Lossless formats must still return
      // every value exactly.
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
      // The first two channels are integer ramps. For example, x=80 of width 160 gives 65535 * 80
      // / 160 = 32767.
      image.at<cv::Vec3w>(y, x) = {static_cast<uint16_t>(65535 * x / width), static_cast<uint16_t>(65535 * y / height),
                                   static_cast<uint16_t>(20000 + 30000 * std::sin(0.05 * (x + y)))};
    }
  }
  return image;
}

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // tm_isdst = -1 lets mktime decide whether daylight saving applies, so the wall-clock time given
  // stays the local time.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

ShotMetadata FullShot() {
  ShotMetadata shot;
  shot.camera_maker = "Canon";
  shot.camera_model = "Canon EOS 5D Mark III";
  shot.lens_maker = "Canon";
  shot.lens_model = "EF24-105mm f/4L IS USM";
  shot.focal_length = 50.0f;
  shot.aperture = 2.8f;
  shot.focus_distance = 3.5f;
  shot.exposure_time = 1.0f / 125.0f;
  shot.iso = 400.0f;
  // This local time is checked later as the DateTimeOriginal text.
  shot.timestamp = LocalTime(2023, 6, 14, 9, 41, 27);
  return shot;
}

RasterSettings Settings(RasterFormat format, int quality = 92) { return {format, quality}; }

// The chunk types of a PNG file in order.
std::vector<std::string> PngChunks(const std::string& bytes) {
  std::vector<std::string> chunks;
  // PNG files begin with an 8-byte signature. Each chunk is a 4-byte big-endian length, a 4-byte
  // type, the data and a 4-byte CRC, which is why each step is 12 + length. The loop stops once a
  // full 8-byte chunk header no longer fits.
  for (size_t at = 8; at + 8 <= bytes.size();) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    chunks.push_back(bytes.substr(at + 4, 4));
    at += 12 + length;
  }
  return chunks;
}

int FilesIn(const std::filesystem::path& dir) {
  // This counts entries of every kind, directories included, so both leftover temporaries and
  // created folders show up.
  return static_cast<int>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// Only DevelopError is caught. Any other exception propagates and fails the test.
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
  // Upper-case extensions match. Only the last extension counts, so b.jpg.txt and a bare png give
  // no format.
  for (const auto& c : extensions) EXPECT_EQ(RasterFormatOf(c.path), c.format) << c.path;
  EXPECT_EQ(RasterFormatNamed("png"), RasterFormat::kPng);
  EXPECT_EQ(RasterFormatNamed("tiff"), RasterFormat::kTiff);
  EXPECT_EQ(RasterFormatNamed("jpeg"), RasterFormat::kJpeg);
  // RasterFormatNamed accepts only the three exact lower-case names. jpg, upper case and the empty
  // string all give nullopt.
  for (const char* name : {"jpg", "PNG", "gif", ""}) EXPECT_EQ(RasterFormatNamed(name), std::nullopt) << name;
}

TEST(RasterOutputTest, WritesSixteenBitPngAndTiffThatReadBackExactly) {
  ScratchDir dir;
  const cv::Mat image = Gradient16(301, 97);  // TIFF strips of a few rows: many of them
  for (const auto& [name, format] : {std::pair{"out.png", RasterFormat::kPng}, {"out.tiff", RasterFormat::kTiff}}) {
    WriteRaster(image, FullShot(), Settings(format), dir / name, false);
    const cv::Mat back = cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_16UC3) << name;
    // A NORM_INF of zero means every sample came back exactly, for both lossless formats.
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0) << name;
  }
  // There must be exactly the two outputs, with no temporary file beside them.
  EXPECT_EQ(FilesIn(dir.path()), 2);
}

TEST(RasterOutputTest, WritesAnEightBitJpegAtTheQualityAsked) {
  ScratchDir dir;
  const cv::Mat image = Smooth16(160, 120);
  cv::Mat expected;
  // Multiplying by 1/257 maps 65535 to 255, which is the 8-bit reference the decoded JPEG is
  // compared with.
  image.convertTo(expected, CV_8U, 1.0 / 257.0);
  double previous_error = 1e9;
  size_t previous_size = 0;
  for (const int quality : {10, 50, 92, 100}) {
    const std::filesystem::path path = dir / ("q" + std::to_string(quality) + ".jpg");
    WriteRaster(image, FullShot(), Settings(RasterFormat::kJpeg, quality), path, false);
    const cv::Mat back = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_8UC3) << quality;
    ASSERT_EQ(back.size(), image.size()) << quality;
    // This is the mean absolute error per 8-bit sample: the L1 norm divided by the pixel count
    // times three channels.
    const double error = cv::norm(back, expected, cv::NORM_L1) / static_cast<double>(expected.total() * 3);
    const size_t size = std::filesystem::file_size(path);
    // Each higher quality must strictly lower the error and strictly enlarge the file.
    EXPECT_LT(error, previous_error) << quality;
    EXPECT_GT(size, previous_size) << quality;
    previous_error = error;
    previous_size = size;
  }
  // Quality 100: a few 8-bit steps on average, what halving the colour resolution each way (libjpeg's
  // 4:2:0) costs on these steep colour ramps; channels in the wrong order would cost tens.
  EXPECT_LT(previous_error, 3.0);
}

TEST(RasterOutputTest, EveryFormatCarriesTheSrgbProfileAndTheShotsExif) {
  ScratchDir dir;
  const cv::Mat image = Smooth16(64, 48);
  for (const auto& [name, format] :
       {std::pair{"out.png", RasterFormat::kPng}, {"out.tif", RasterFormat::kTiff}, {"out.jpg", RasterFormat::kJpeg}}) {
    WriteRaster(image, FullShot(), Settings(format), dir / name, false);
    const test::PictureMetadata found = test::ReadPictureMetadata(dir / name);
    test::ExpectSrgbProfile(found.icc_profile, name);
    const struct {
      const char* key;
      const char* text;
    } tags[] = {
        {"Exif.Image.Make", "Canon"},
        {"Exif.Image.Model", "Canon EOS 5D Mark III"},
        {"Exif.Image.Orientation", "1"},
        {"Exif.Photo.LensMake", "Canon"},
        {"Exif.Photo.LensModel", "EF24-105mm f/4L IS USM"},
        {"Exif.Photo.ExposureTime", "1/125"},
        {"Exif.Photo.ISOSpeedRatings", "400"},
        {"Exif.Photo.DateTimeOriginal", "2023:06:14 09:41:27"},
        {"Exif.Photo.ColorSpace", "1"},
    };
    // Orientation 1 and ColorSpace 1 (sRGB in EXIF) are expected in every format. The shot's
    // values are compared as exiv2 renders them, for example 1/125 s as "1/125".
    for (const auto& tag : tags) EXPECT_EQ(test::ExifText(found.exif, tag.key), tag.text) << name << " " << tag.key;
    const struct {
      const char* key;
      float value;
    } numbers[] = {
        {"Exif.Photo.FNumber", 2.8f}, {"Exif.Photo.FocalLength", 50.0f}, {"Exif.Photo.SubjectDistance", 3.5f}};
    // Rational values are compared as floats, because their text depends on how each fraction was
    // stored.
    for (const auto& number : numbers) {
      const auto datum = found.exif.findKey(Exiv2::ExifKey(number.key));
      ASSERT_NE(datum, found.exif.end()) << name << " " << number.key;
      EXPECT_FLOAT_EQ(datum->toFloat(), number.value) << name << " " << number.key;
    }
  }
  // Where each format keeps them: PNG's own chunks before the pixels, a TIFF's tag 34675, a JPEG's
  // EXIF segment first.
  const std::vector<std::string> chunks = PngChunks(ReadFile(dir / "out.png"));
  // At least five chunks are required: the four checked below plus the IEND that closes a PNG.
  ASSERT_GE(chunks.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(chunks.begin(), chunks.begin() + 4),
            (std::vector<std::string>{"IHDR", "iCCP", "eXIf", "IDAT"}));
  // PNG allows only one eXIf chunk.
  EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "eXIf"), 1);
  // exiv2 names the TIFF's ICC tag Exif.Image.InterColorProfile, so non-empty text means the
  // profile is in the image directory.
  EXPECT_FALSE(test::ExifText(test::ReadPictureMetadata(dir / "out.tif").exif, "Exif.Image.InterColorProfile").empty());
  const std::string jpeg = ReadFile(dir / "out.jpg");
  EXPECT_EQ(jpeg.substr(0, 4), "\xff\xd8\xff\xe1");  // start of image, APP1
  // Bytes 4 and 5 hold the APP1 segment length and are skipped. The segment must open with the
  // Exif identifier followed by two zero bytes.
  EXPECT_EQ(jpeg.substr(6, 6), std::string("Exif\0\0", 6));
}

TEST(RasterOutputTest, TheSamePictureGivesTheSameBytesAnyTime) {
  ScratchDir dir;
  const cv::Mat image = Smooth16(32, 24);
  const std::pair<const char*, RasterFormat> formats[] = {
      {"out.png", RasterFormat::kPng}, {"out.tif", RasterFormat::kTiff}, {"out.jpg", RasterFormat::kJpeg}};
  for (const auto& [name, format] : formats) WriteRaster(image, FullShot(), Settings(format), dir / name, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past any clock a library might stamp
  for (const auto& [name, format] : formats) {
    const std::filesystem::path again = dir / (std::string("again_") + name);
    WriteRaster(image, FullShot(), Settings(format), again, false);
    // Any clock stamp or random value a writer added would make these bytes differ.
    EXPECT_EQ(ReadFile(again), ReadFile(dir / name)) << name;
  }
}

TEST(RasterOutputTest, LeavesOutWhatTheShotDoesNotKnowAndBoundsItsText) {
  ScratchDir dir;
  ShotMetadata shot;
  shot.lens_model = std::string(1'000'000, 'x');  // a JPEG holds at most 64 KiB of EXIF
  WriteRaster(Smooth16(16, 16), shot, Settings(RasterFormat::kJpeg), dir / "out.jpg", false);
  const Exiv2::ExifData exif = test::ReadPictureMetadata(dir / "out.jpg").exif;
  // An overlong lens model is cut to 255 characters rather than refused.
  EXPECT_EQ(test::ExifText(exif, "Exif.Photo.LensModel"), std::string(255, 'x'));
  EXPECT_EQ(test::ExifText(exif, "Exif.Image.Orientation"), "1");
  // Fields a default ShotMetadata leaves unset must be absent, not written as zero or empty text.
  for (const char* key : {"Exif.Image.Make", "Exif.Image.Model", "Exif.Photo.LensMake", "Exif.Photo.ExposureTime",
                          "Exif.Photo.FNumber", "Exif.Photo.ISOSpeedRatings", "Exif.Photo.FocalLength",
                          "Exif.Photo.SubjectDistance", "Exif.Photo.DateTimeOriginal"}) {
    EXPECT_EQ(test::ExifText(exif, key), "") << key;
  }
}

TEST(RasterOutputTest, KeepsExposureTimesAsCamerasShowThem) {
  ScratchDir dir;
  const struct {
    float seconds;
    const char* fraction;  // as a camera shows it, where it shows a fraction
  } cases[] = {{1.0f / 8000.0f, "1/8000"},
               {1.0f / 125.0f, "1/125"},
               {1.0f / 3.0f, "1/3"},
               {0.3f, nullptr},
               {2.5f, nullptr},
               {30.0f, nullptr}};
  for (const auto& c : cases) {
    ShotMetadata shot;
    shot.exposure_time = c.seconds;
    // to_string gives each case a distinct file name, for example 0.008000.png for 1/125.
    const std::filesystem::path path = dir / (std::to_string(c.seconds) + ".png");
    WriteRaster(Smooth16(8, 8), shot, {}, path, false);
    const Exiv2::ExifData exif = test::ReadPictureMetadata(path).exif;
    const auto datum = exif.findKey(Exiv2::ExifKey("Exif.Photo.ExposureTime"));
    ASSERT_NE(datum, exif.end()) << c.seconds;
    // The tolerance is one part in ten thousand of the time, so 1/8000 must be within 1.25e-8.
    EXPECT_NEAR(datum->toFloat(), c.seconds, 1e-4 * c.seconds) << c.seconds;
    if (c.fraction != nullptr) {
      // Short times must be stored as 1/n so exiv2 shows them as cameras do. 0.3, 2.5 and 30 are
      // checked only by value.
      EXPECT_EQ(datum->toString(), c.fraction);
    }
  }
}

TEST(RasterOutputTest, ReportsAPictureItsFormatCannotHoldAndLeavesNoFile) {
  ScratchDir dir;
  const cv::Mat too_wide(1, 65501, CV_16UC3, cv::Scalar::all(30000));  // JPEG's limit is 65500
  try {
    WriteRaster(too_wide, FullShot(), Settings(RasterFormat::kJpeg), dir / "wide.jpg", false);
    ADD_FAILURE() << "a 65501-pixel-wide JPEG was written";
  } catch (const DevelopError& error) {
    // An encoder refusal gives kFailed, not an output-path code, and the message names the file
    // and the encoder.
    EXPECT_EQ(error.code(), ExitCode::kFailed);
    EXPECT_NE(std::string(error.what()).find("wide.jpg: the image could not be encoded (JPEG: "), std::string::npos)
        << error.what();
  }
  // No partial or temporary JPEG may remain after the failed encode.
  EXPECT_EQ(FilesIn(dir.path()), 0);
}

TEST(RasterOutputTest, NeverReplacesAFileWithoutForceAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  const std::filesystem::path path = dir.WriteFile("out.png", "precious");
  // Without force, both the up-front check and the write refuse an existing file, with the same
  // code.
  EXPECT_EQ(CodeOf([&] { CheckOutputPath(path, false); }), ExitCode::kOutputExists);
  EXPECT_EQ(CodeOf([&] { WriteRaster(Gradient16(4, 4), {}, {}, path, false); }), ExitCode::kOutputExists);
  EXPECT_EQ(ReadFile(path), "precious");
  EXPECT_EQ(FilesIn(dir.path()), 1);

  EXPECT_EQ(CodeOf([&] { CheckOutputPath(path, true); }), ExitCode::kOk);
  // With force the write replaces the file: 4 columns read back, and there is still one file in
  // the directory.
  WriteRaster(Gradient16(4, 4), {}, {}, path, true);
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
    // The paths cover a missing parent, an existing directory, a parent that is a regular file,
    // and a place that takes no new file. The check and the write must agree on every one.
    EXPECT_EQ(CodeOf([&] { CheckOutputPath(path, true); }), ExitCode::kOutputUnwritable) << path;
    EXPECT_EQ(CodeOf([&] { WriteRaster(Gradient16(4, 4), {}, {}, path, true); }), ExitCode::kOutputUnwritable) << path;
  }
  // Only folder.png and file remain, so nothing was created at any refused path.
  EXPECT_EQ(FilesIn(dir.path()), 2);
}

// Picture 1 2 3 / 4 5 6 as each LibRaw orientation shows it.
TEST(RasterOutputTest, TurnsThePictureUprightForEveryLibRawOrientation) {
  // A single-channel 2 x 3 matrix lets each expected layout be written out element by element.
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
    // The flip values follow LibRaw's numbering. Flips 4 to 7 swap width and height, as the 3 x 2
    // expectations show.
    const cv::Mat upright = Orient(image, c.flip);
    ASSERT_EQ(upright.size(), c.expected.size()) << c.flip;
    EXPECT_EQ(cv::norm(upright, c.expected, cv::NORM_INF), 0.0) << c.flip;
  }
  EXPECT_EQ(cv::norm(image, cases[0].expected, cv::NORM_INF), 0.0) << "the input is left as it was";
}

}  // namespace
}  // namespace varnix::develop
