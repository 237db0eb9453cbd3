#include "tools/develop/raw_file.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <vector>

#include "tools/develop/develop_error.h"
#include "tools/develop/develop_samples.h"

namespace varnix::develop {
namespace {

std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The DevelopError `read` throws; fails the test when it throws none.
DevelopError Refusal(const std::function<void()>& read) {
  try {
    read();
  } catch (const DevelopError& error) {
    return error;
  }
  ADD_FAILURE() << "read";
  return DevelopError(ExitCode::kOk, "");
}

// What the pattern of a sample's manifest reads as in CfaLayout::Describe().
std::string DescribeManifestCfa(const nlohmann::json& cfa) {
  std::string text;
  for (size_t r = 0; r < cfa.size(); ++r) {
    if (r > 0 && cfa.size() == 6) text += '/';
    for (const auto& code : cfa[r]) text += "RGB"[code.get<int>()];
  }
  return text;
}

// Camera RGB to linear sRGB for a camera whose XYZ-to-camera matrix is `matrix` (x 10000): the
// inverse of the camera's response to the sRGB primaries with every row scaled to sum to 1.
cv::Matx33d ExpectedCameraToSrgb(const nlohmann::json& matrix) {
  const cv::Matx33d xyz_from_srgb(0.412453, 0.357580, 0.180423, 0.212671, 0.715160, 0.072169, 0.019334, 0.119193,
                                  0.950227);
  cv::Matx33d camera_from_xyz;
  for (int i = 0; i < 9; ++i) camera_from_xyz.val[i] = matrix[i].get<double>() / 10000.0;
  cv::Matx33d camera_from_srgb = camera_from_xyz * xyz_from_srgb;
  for (int r = 0; r < 3; ++r) {
    const double sum = camera_from_srgb(r, 0) + camera_from_srgb(r, 1) + camera_from_srgb(r, 2);
    for (int c = 0; c < 3; ++c) camera_from_srgb(r, c) /= sum;
  }
  return camera_from_srgb.inv();
}

TEST(RawFileTest, ReadsBackWhatTheGeneratedDngFilesCarry) {
  const test::SampleSet& samples = test::Samples("demo");
  ASSERT_EQ(samples.manifest.size(), 3u);
  for (const auto& [name, sample] : samples.manifest.items()) {
    SCOPED_TRACE(name);
    const RawMosaic mosaic = ReadRawFile(samples.dir / sample["file"].get<std::string>());
    EXPECT_EQ(mosaic.cfa.cols, sample["width"].get<int>());
    EXPECT_EQ(mosaic.cfa.rows, sample["height"].get<int>());
    EXPECT_EQ(mosaic.cfa.type(), CV_32FC1);
    EXPECT_EQ(mosaic.layout.Describe(), DescribeManifestCfa(sample["cfa"]));
    EXPECT_EQ(mosaic.layout.period, static_cast<int>(sample["cfa"].size()));
    EXPECT_FLOAT_EQ(mosaic.black_level, sample["black"].get<float>());
    EXPECT_FLOAT_EQ(mosaic.white_level, sample["white"].get<float>());
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(mosaic.white_balance[c], 1.0 / sample["as_shot_neutral"][c].get<double>(), 1e-4) << c;
    }
    const cv::Matx33d expected = ExpectedCameraToSrgb(sample["color_matrix"]);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(mosaic.camera_to_srgb.val[i], expected.val[i], 2e-3) << i;
    // EXIF orientation 6 (rotate 90 degrees clockwise to view) is LibRaw's 6; 1 is 0.
    EXPECT_EQ(mosaic.flip, sample["orientation"].get<int>() == 6 ? 6 : 0);
    EXPECT_NE(sample["camera_model"].get<std::string>().find(mosaic.shot.camera_model), std::string::npos);
    EXPECT_EQ(mosaic.shot.lens_maker, sample["lens_make"].get<std::string>());
    EXPECT_EQ(mosaic.shot.lens_model, sample["lens_model"].get<std::string>());
    EXPECT_FLOAT_EQ(mosaic.shot.focal_length, sample["focal"].get<float>());
    EXPECT_FLOAT_EQ(mosaic.shot.aperture, sample["aperture"].get<float>());
    EXPECT_FLOAT_EQ(mosaic.shot.focus_distance, sample["distance"].get<float>());
  }
}

// A neutral field of linear value 0.75 reads 0.75 in every filter colour once the black level is
// removed, the range scaled and the as-shot white balance applied.
TEST(RawFileTest, NormalisesAndWhiteBalancesTheMosaic) {
  const test::SampleSet& samples = test::Samples("demo");
  const RawMosaic mosaic = ReadRawFile(samples.dir / "nikon_bggr_chart.dng");
  // Half way between the chart's lines next to the optical centre, where the lens barely darkens.
  const int y0 = mosaic.cfa.rows / 2 + 30;
  const int x0 = mosaic.cfa.cols / 2 + 30;
  for (int y = y0; y < y0 + 2; ++y) {
    for (int x = x0; x < x0 + 2; ++x) EXPECT_NEAR(mosaic.cfa.at<float>(y, x), 0.75f, 4e-3f) << y << "," << x;
  }
  double low = 0;
  double high = 0;
  cv::minMaxLoc(mosaic.cfa, &low, &high);
  EXPECT_GE(low, 0.0);
  EXPECT_LE(high, 1.0);
}

TEST(RawFileTest, RejectsWhatIsNotAnRgbMosaicWithItsOwnExitCode) {
  const test::SampleSet& errors = test::Samples("errors");
  const std::filesystem::path dir = errors.dir;
  std::ofstream(dir / "notes.txt") << "not a raw file\n";
  cv::imwrite((dir / "picture.tif").string(), cv::Mat(32, 48, CV_16UC3, cv::Scalar(1000, 2000, 3000)));
  std::filesystem::create_directories(dir / "folder.dng");
  struct Case {
    std::filesystem::path path;
    ExitCode code;
    std::string reason;
  };
  const Case cases[] = {
      {dir / "missing.dng", ExitCode::kInputUnreadable, "no such file"},
      {dir / "folder.dng", ExitCode::kInputUnreadable, "not a regular file"},
      {dir / "notes.txt", ExitCode::kNotRaw, "not a camera raw file LibRaw knows"},
      {dir / "picture.tif", ExitCode::kNotRaw, "not a camera raw file LibRaw knows"},
      {dir / "linear.dng", ExitCode::kNoMosaic, "linear raw data (already demosaiced), not a mosaic"},
      {dir / "four_colour.dng", ExitCode::kNoMosaic,
       "a 4-colour (GMCY) filter mosaic; only red, green and blue mosaics are supported"},
      // Red, green and blue in a Bayer cell's numbers, yet no translation of the networks' layout.
      {dir / "greens_in_a_row.dng", ExitCode::kNoMosaic, "an unsupported colour filter layout"},
  };
  for (const Case& c : cases) {
    try {
      ReadRawFile(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const DevelopError& error) {
      EXPECT_EQ(error.code(), c.code) << c.path;
      EXPECT_EQ(error.what(), c.path.string() + ": " + c.reason);
    }
  }
}

// Image data that is missing, cut short or never recorded (all zeros or all bits set) in three raw
// layouts is refused with what was wrong, never developed into a black or white picture; the intact
// originals read.
TEST(RawFileTest, RefusesRawDataThatIsMissingOrDamaged) {
  const test::SampleSet& damaged = test::Samples("damaged");
  ASSERT_EQ(damaged.manifest.size(), 15u);
  for (const auto& [name, sample] : damaged.manifest.items()) {
    SCOPED_TRACE(name);
    const std::filesystem::path path = damaged.dir / sample["file"].get<std::string>();
    const std::string damage = sample["damage"];
    if (damage == "none") {
      EXPECT_GT(ReadRawFile(path).cfa.cols, 0);
      continue;
    }
    const std::string offset = std::to_string(sample["data_offset"].get<int>());
    const std::map<std::string, std::string> reasons = {
        {"cut", "damaged raw data: the file ends before the image data does"},
        {"stripped", "no raw image data: it would start at byte " + offset + " of a " + offset + "-byte file"},
        {"zeroed", "no raw image data: every pixel holds the value 0"},
        {"saturated", "no raw image data: every pixel holds the value 65535"},
    };
    try {
      ReadRawFile(path);
      ADD_FAILURE() << "read";
    } catch (const DevelopError& error) {
      EXPECT_EQ(error.code(), ExitCode::kNotRaw);
      EXPECT_EQ(error.what(), path.string() + ": " + reasons.at(damage));
    }
  }
}

// The bytes of a file in memory read as the file does, refusals included, with the given name.
TEST(RawFileTest, ReadsBytesInMemoryAsTheFile) {
  const test::SampleSet& damaged = test::Samples("damaged");
  for (const char* file : {"canon_rggb.dng", "fuji_xtrans.dng", "nikon_bggr.nef"}) {
    SCOPED_TRACE(file);
    const RawMosaic from_file = ReadRawFile(damaged.dir / file);
    const RawMosaic from_bytes = ReadRawBytes(FileBytes(damaged.dir / file), "memory");
    EXPECT_EQ(cv::norm(from_file.cfa, from_bytes.cfa, cv::NORM_INF), 0.0);
    EXPECT_EQ(from_bytes.layout.Describe(), from_file.layout.Describe());
    EXPECT_EQ(from_bytes.white_balance, from_file.white_balance);
    EXPECT_EQ(from_bytes.camera_to_srgb, from_file.camera_to_srgb);
    EXPECT_EQ(from_bytes.black_level, from_file.black_level);
    EXPECT_EQ(from_bytes.white_level, from_file.white_level);
    EXPECT_EQ(from_bytes.shot.camera_model, from_file.shot.camera_model);
  }
  const std::filesystem::path cut = damaged.dir / "canon_rggb_cut.dng";
  const DevelopError error = Refusal([&] { ReadRawBytes(FileBytes(cut), "memory"); });
  EXPECT_EQ(error.code(), ExitCode::kNotRaw);
  EXPECT_STREQ(error.what(), "memory: damaged raw data: the file ends before the image data does");
}

// Whatever size a header claims, a raw area (margins included) beyond the limit is refused before
// anything is decoded; one at the limit reads.
TEST(RawFileTest, RefusesRawImagesBeyondTheSizeLimit) {
  const std::filesystem::path oversized = test::Samples("errors").dir / "oversized.dng";
  const DevelopError claimed = Refusal([&] { ReadRawFile(oversized); });
  EXPECT_EQ(claimed.code(), ExitCode::kNotRaw);
  EXPECT_EQ(claimed.what(),
            oversized.string() + ": a raw image of 30000 x 30000 pixels, beyond the 268435456 that can be developed");

  const std::vector<uint8_t> bytes = FileBytes(test::Samples("damaged").dir / "canon_rggb.dng");
  EXPECT_EQ(ReadRawBytes(bytes, "at the limit", 120 * 84).cfa.size(), cv::Size(120, 84));
  const DevelopError beyond = Refusal([&] { ReadRawBytes(bytes, "beyond", 120 * 84 - 1); });
  EXPECT_EQ(beyond.code(), ExitCode::kNotRaw);
  EXPECT_STREQ(beyond.what(), "beyond: a raw image of 120 x 84 pixels, beyond the 10079 that can be developed");
}

// Files that crashed the program inside LibRaw 0.20 are refused before it parses them, from a file and
// from memory: for a directory running past the end of the file or an entry pointing beyond it (the
// fuzzer's 64-byte file, and the same padded), for a filter pattern of 36 cells without a 6 x 6 repeat
// before it (in a TIFF of any number).
TEST(RawFileTest, RefusesTiffDirectoriesLibRawCannotRead) {
  // A directory of 31 entries, four and a half of them in the file.
  const std::vector<uint8_t> cut_directory = {
      0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, 0x1f, 0x00, 0xfe, 0x00, 0x04, 0x00, 0x00, 0x8d,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x05, 0x00, 0x8e, 0x82, 0x01, 0x00, 0x24,
      0x01, 0x00, 0x00, 0x9a, 0x4d, 0x4d, 0x4d, 0x4d, 0x05, 0xc6, 0x06, 0x00, 0x05, 0x00, 0x8e, 0x82,
      0x01, 0x00, 0x24, 0x00, 0x00, 0x00, 0xa2, 0x05, 0xc6, 0x00, 0x9a, 0x4d, 0x4d, 0x4d, 0x05, 0xc6,
  };
  std::vector<uint8_t> padded = cut_directory;
  padded.resize(512, 0);
  const std::filesystem::path dir = test::Samples("damaged").dir;
  std::vector<uint8_t> xtrans = FileBytes(dir / "fuji_xtrans.dng");
  // Its CFARepeatPatternDim entry (SHORT x 2: 6, 6), made 2 x 2.
  const uint8_t six_by_six[] = {0x8d, 0x82, 3, 0, 2, 0, 0, 0, 6, 0, 6, 0};
  const auto dims = std::search(xtrans.begin(), xtrans.end(), std::begin(six_by_six), std::end(six_by_six));
  ASSERT_NE(dims, xtrans.end());
  dims[8] = 2;
  dims[10] = 2;
  // LibRaw takes any file that starts with a byte order for a TIFF, whatever number follows it.
  std::vector<uint8_t> other_number = xtrans;
  other_number[3] = 4;
  // LibRaw reads entries in the file's order: the 6 x 6 repeat (the entry before the pattern) after it.
  std::vector<uint8_t> repeat_after = FileBytes(dir / "fuji_xtrans.dng");
  const auto repeat =
      std::search(repeat_after.begin(), repeat_after.end(), std::begin(six_by_six), std::end(six_by_six));
  ASSERT_NE(repeat, repeat_after.end());
  std::swap_ranges(repeat, repeat + 12, repeat + 12);
  const struct {
    const char* file;
    const std::vector<uint8_t>& bytes;
    std::string reason;
  } cases[] = {
      {"cut_directory.tif", cut_directory, "the directory at byte 8 (31 entries) runs past the end of the file"},
      {"padded.tif", padded, "tag 254 of the directory at byte 8 points beyond the end of the file"},
      {"xtrans_2x2.dng", xtrans,
       "the CFAPattern of the directory at byte 8 has 36 cells, yet its CFARepeatPatternDim is not 6 x 6"},
      {"xtrans_2x2_other_number.dng", other_number,
       "the CFAPattern of the directory at byte 8 has 36 cells, yet its CFARepeatPatternDim is not 6 x 6"},
      {"xtrans_repeat_after_pattern.dng", repeat_after,
       "the CFAPattern of the directory at byte 8 has 36 cells, yet its CFARepeatPatternDim is not 6 x 6"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path path = dir / c.file;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    const DevelopError from_bytes = Refusal([&] { ReadRawBytes(c.bytes, "memory"); });
    EXPECT_EQ(from_bytes.code(), ExitCode::kNotRaw);
    EXPECT_EQ(from_bytes.what(), "memory: a damaged file: " + c.reason);
    const DevelopError from_file = Refusal([&] { ReadRawFile(path); });
    EXPECT_EQ(from_file.what(), path.string() + ": a damaged file: " + c.reason);
  }
}

}  // namespace
}  // namespace varnix::develop
