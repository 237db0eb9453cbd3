/*
 * Tests ParseCommandLine, which turns the program's arguments into a ParsedCommandLine: one
 * DevelopOptions per input file, a help flag, or a one-line error. It also tests UsageText. The
 * cases pin down option values and defaults, and how the output format follows from the -o
 * extension or from --format. They also cover how a directory output names each file, that help
 * overrides everything else, and the exact wording of each rejection. A failed parse is expected
 * to leave files empty, so each size check streams parsed.error to show why it failed.
 */
#include "tools/develop/develop_options.h"

#include <gtest/gtest.h>

#include "platform/scratch_dir.h"

namespace varnix::develop {
namespace {

// Options may follow the input in any order, and the case of the output extension does not matter:
// out.TIFF still selects TIFF.
TEST(DevelopOptionsTest, ReadsEveryOption) {
  const ParsedCommandLine parsed =
      ParseCommandLine({"in.dng", "--force", "--exposure", "-1.5", "--no-lens", "--lens-backend", "opencl",
                        "--demosaic-backend", "opencl", "--passes", "8", "--json", "-o", "out.TIFF"});
  // ASSERT rather than EXPECT, because front() below would be undefined on an empty vector.
  ASSERT_EQ(parsed.files.size(), 1u) << parsed.error;
  const DevelopOptions& o = parsed.files.front();
  EXPECT_EQ(o.input, "in.dng");
  EXPECT_EQ(o.output, "out.TIFF");
  EXPECT_TRUE(o.force);
  EXPECT_FLOAT_EQ(o.exposure_ev, -1.5f);
  EXPECT_FALSE(o.lens);
  EXPECT_EQ(o.lens_backend, LensBackend::kOpenCl);
  EXPECT_EQ(o.demosaic_backend, DemosaicBackendKind::kOpenCl);
  EXPECT_EQ(o.passes, 8);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.raster.format, RasterFormat::kTiff);

  // Here --format jpeg agrees with the .jpeg extension, so the pair is accepted rather than
  // rejected as a mismatch, and 75 is carried into raster.jpeg_quality.
  const ParsedCommandLine jpeg = ParseCommandLine({"in.dng", "-o", "out.jpeg", "--quality", "75", "--format", "jpeg"});
  ASSERT_EQ(jpeg.files.size(), 1u) << jpeg.error;
  EXPECT_EQ(jpeg.files.front().raster.format, RasterFormat::kJpeg);
  EXPECT_EQ(jpeg.files.front().raster.jpeg_quality, 75);

  // The long form --output may come before the input. With no other options, each field keeps the
  // default checked below: no force, 0 EV, lens correction on, CUDA for both backends, one pass,
  // no JSON.
  const ParsedCommandLine defaults = ParseCommandLine({"--output", "x.png", "in.nef"});
  ASSERT_EQ(defaults.files.size(), 1u) << defaults.error;
  EXPECT_FALSE(defaults.files.front().force);
  EXPECT_EQ(defaults.files.front().exposure_ev, 0.0f);
  EXPECT_TRUE(defaults.files.front().lens);
  EXPECT_EQ(defaults.files.front().lens_backend, LensBackend::kCuda);
  EXPECT_EQ(defaults.files.front().demosaic_backend, DemosaicBackendKind::kCuda);
  EXPECT_EQ(defaults.files.front().passes, 1);
  EXPECT_FALSE(defaults.files.front().json);
  EXPECT_EQ(defaults.files.front().raster.format, RasterFormat::kPng);
  // Without --quality a JPEG output gets quality 92, and the upper-case .JPG extension still
  // selects JPEG.
  const ParsedCommandLine jpeg_defaults = ParseCommandLine({"in.dng", "-o", "out.JPG"});
  ASSERT_EQ(jpeg_defaults.files.size(), 1u) << jpeg_defaults.error;
  EXPECT_EQ(jpeg_defaults.files.front().raster.format, RasterFormat::kJpeg);
  EXPECT_EQ(jpeg_defaults.files.front().raster.jpeg_quality, 92);
}

// Each input becomes <stem>.<format's extension> in the directory, which -o names by existing or by
// a trailing slash; the other options hold for every file.
TEST(DevelopOptionsTest, DevelopsManyFilesIntoADirectory) {
  // The scratch directory already exists, so in the third case -o without a trailing slash is
  // still read as a directory.
  const varnix::testing::ScratchDir existing;
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> outputs;
    RasterFormat format;
  } cases[] = {
      {{"x/IMG_1.CR2", "y/IMG_2.nef", "-o", "out/", "--json"}, {"out/IMG_1.png", "out/IMG_2.png"}, RasterFormat::kPng},
      {{"a.dng", "-o", "pictures/", "--format", "tiff"}, {"pictures/a.tiff"}, RasterFormat::kTiff},
      {{"a.b.dng", "c.dng", "--format", "jpeg", "--quality", "80", "-o", existing.path().string()},
       {(existing.path() / "a.b.jpg").string(), (existing.path() / "c.jpg").string()},
       RasterFormat::kJpeg},
  };
  // Each input gets its own output in argument order, and all share one format. In case 1,
  // x/IMG_1.CR2 loses both its directory and its extension and becomes out/IMG_1.png under the
  // default PNG. In case 3 only the last extension of a.b.dng is replaced, giving a.b.jpg, because
  // JPEG's extension here is jpg, not jpeg.
  for (const auto& c : cases) {
    const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
    ASSERT_EQ(parsed.files.size(), c.outputs.size()) << parsed.error;
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      EXPECT_EQ(parsed.files[i].output, c.outputs[i]);
      EXPECT_EQ(parsed.files[i].raster.format, c.format);
    }
  }
  // Options given after -o apply to the second file as well as the first.
  const ParsedCommandLine parsed = ParseCommandLine({"a.dng", "b.dng", "-o", "out/", "--json", "--passes", "2"});
  ASSERT_EQ(parsed.files.size(), 2u);
  EXPECT_EQ(parsed.files[1].input, "b.dng");
  EXPECT_TRUE(parsed.files[1].json);
  EXPECT_EQ(parsed.files[1].passes, 2);
  // A directory output with no --format means PNG, so --quality is rejected just as it is for a
  // single .png file.
  EXPECT_EQ(ParseCommandLine({"a.dng", "b.dng", "-o", "out/", "--quality", "80"}).error,
            "--quality is for JPEG output only");
}

// Help is returned even though an input precedes the flag and an unknown option follows it. No
// files result, and --bogus raises no error.
TEST(DevelopOptionsTest, HelpWins) {
  for (const char* flag : {"-h", "--help"}) {
    const ParsedCommandLine parsed = ParseCommandLine({"in.dng", flag, "--bogus"});
    EXPECT_TRUE(parsed.help);
    EXPECT_TRUE(parsed.files.empty());
  }
}

TEST(DevelopOptionsTest, ExplainsAWrongCommandLineInOneLine) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{}, "no input file"},
      {{"a.dng", "b.dng", "-o", "x.png"}, "more than one input file needs an output directory (-o DIR/): x.png"},
      {{"a.dng", "b/a.nef", "-o", "out/"}, "a.dng and b/a.nef would both be developed into out/a.png"},
      {{"a.dng", "a.dng", "-o", "out/"}, "a.dng and a.dng would both be developed into out/a.png"},
      {{"a.dng"}, "no output file (-o OUTPUT)"},
      {{"a.dng", "-o"}, "-o needs a file or directory name"},
      {{"a.dng", "-o", "x.gif"}, "the output must end in .png, .tif, .tiff, .jpg or .jpeg: x.gif"},
      {{"a.dng", "-o", "x.png", "--format", "gif"}, "--format takes png, tiff or jpeg"},
      {{"a.dng", "-o", "x.png", "--format"}, "--format takes png, tiff or jpeg"},
      {{"a.dng", "-o", "x.png", "--format", "jpeg"}, "--format jpeg does not match the output's extension: x.png"},
      {{"a.dng", "-o", "x.tif", "--format", "png"}, "--format png does not match the output's extension: x.tif"},
      {{"a.dng", "-o", "x", "--format", "png"}, "the output must end in .png, .tif, .tiff, .jpg or .jpeg: x"},
      {{"a.dng", "-o", "x.jpg", "--quality"}, "--quality needs a whole number from 1 to 100"},
      {{"a.dng", "-o", "x.jpg", "--quality", "0"}, "--quality needs a whole number from 1 to 100, not '0'"},
      {{"a.dng", "-o", "x.jpg", "--quality", "101"}, "--quality needs a whole number from 1 to 100, not '101'"},
      {{"a.dng", "-o", "x.jpg", "--quality", "9.5"}, "--quality needs a whole number from 1 to 100, not '9.5'"},
      {{"a.dng", "-o", "x.jpg", "--quality", " 9"}, "--quality needs a whole number from 1 to 100, not ' 9'"},
      {{"a.dng", "-o", "x.jpg", "--quality", ""}, "--quality needs a whole number from 1 to 100, not ''"},
      {{"a.dng", "-o", "x.jpg", "--quality", "99999999999"},
       "--quality needs a whole number from 1 to 100, not '99999999999'"},
      {{"a.dng", "-o", "x.png", "--quality", "90"}, "--quality is for JPEG output only"},
      {{"a.dng", "-o", "x.png", "--exposure"}, "--exposure needs a number of stops"},
      {{"a.dng", "-o", "x.png", "--exposure", "1ev"},
       "--exposure needs a number of stops between -20 and 20, not '1ev'"},
      {{"a.dng", "-o", "x.png", "--exposure", "40"}, "--exposure needs a number of stops between -20 and 20, not '40'"},
      {{"a.dng", "-o", "x.png", "--lens-backend", "metal"}, "--lens-backend takes cuda or opencl"},
      {{"a.dng", "-o", "x.png", "--lens-backend"}, "--lens-backend takes cuda or opencl"},
      {{"a.dng", "-o", "x.png", "--demosaic-backend", "vulkan"}, "--demosaic-backend takes cuda or opencl"},
      {{"a.dng", "-o", "x.png", "--demosaic-backend"}, "--demosaic-backend takes cuda or opencl"},
      {{"a.dng", "-o", "x.png", "--passes", "3"}, "--passes takes 1, 2, 4 or 8"},
      {{"a.dng", "-o", "x.png", "--passes", "08"}, "--passes takes 1, 2, 4 or 8"},
      {{"a.dng", "-o", "x.png", "--passes"}, "--passes takes 1, 2, 4 or 8"},
      {{"a.dng", "-o", "x.png", "--bogus"}, "unknown option --bogus"},
  };
  // Every failure must yield no files and no help, whatever came before the error. Two inputs need
  // -o to name a directory, and two inputs with the same stem (a) collide even when they are the
  // same path. Values are matched exactly: " 9", "" and "08" are refused, and an overflowing
  // 99999999999 is quoted back like any other bad value. An option missing its value gets the
  // message without a quoted value.
  for (const auto& c : cases) {
    const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
    EXPECT_TRUE(parsed.files.empty()) << c.error;
    EXPECT_FALSE(parsed.help);
    EXPECT_EQ(parsed.error, c.error);
  }
}

// The usage text must list each of the exit codes 0 and 3 through 8 on its own line, indented by
// two spaces. Only the start of each line is matched, so the wording after it may change.
TEST(DevelopOptionsTest, UsageListsEveryExitCode) {
  const std::string usage = UsageText();
  for (const char* line :
       {"  0  the picture", "  3  the input is missing", "  4  the input is not a camera raw",
        "  5  the raw file has no", "  6  the demosaic network", "  7  the output cannot", "  8  the output exists"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace varnix::develop
