#include "tools/develop/develop_options.h"

#include <gtest/gtest.h>

namespace varnix::develop {
namespace {

TEST(DevelopOptionsTest, ReadsEveryOption) {
  const ParsedCommandLine parsed =
      ParseCommandLine({"in.dng", "--force", "--exposure", "-1.5", "--no-lens", "--lens-backend", "opencl",
                        "--demosaic-backend", "opencl", "--passes", "8", "--json", "-o", "out.TIFF"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  const DevelopOptions& o = *parsed.options;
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

  const ParsedCommandLine jpeg = ParseCommandLine({"in.dng", "-o", "out.jpeg", "--quality", "75", "--format", "jpeg"});
  ASSERT_TRUE(jpeg.options) << jpeg.error;
  EXPECT_EQ(jpeg.options->raster.format, RasterFormat::kJpeg);
  EXPECT_EQ(jpeg.options->raster.jpeg_quality, 75);

  const ParsedCommandLine defaults = ParseCommandLine({"--output", "x.png", "in.nef"});
  ASSERT_TRUE(defaults.options) << defaults.error;
  EXPECT_FALSE(defaults.options->force);
  EXPECT_EQ(defaults.options->exposure_ev, 0.0f);
  EXPECT_TRUE(defaults.options->lens);
  EXPECT_EQ(defaults.options->lens_backend, LensBackend::kCuda);
  EXPECT_EQ(defaults.options->demosaic_backend, DemosaicBackendKind::kCuda);
  EXPECT_EQ(defaults.options->passes, 1);
  EXPECT_FALSE(defaults.options->json);
  EXPECT_EQ(defaults.options->raster.format, RasterFormat::kPng);
  const ParsedCommandLine jpeg_defaults = ParseCommandLine({"in.dng", "-o", "out.JPG"});
  ASSERT_TRUE(jpeg_defaults.options) << jpeg_defaults.error;
  EXPECT_EQ(jpeg_defaults.options->raster.format, RasterFormat::kJpeg);
  EXPECT_EQ(jpeg_defaults.options->raster.jpeg_quality, 92);
}

TEST(DevelopOptionsTest, HelpWins) {
  for (const char* flag : {"-h", "--help"}) {
    const ParsedCommandLine parsed = ParseCommandLine({"in.dng", flag, "--bogus"});
    EXPECT_TRUE(parsed.help);
    EXPECT_FALSE(parsed.options);
  }
}

TEST(DevelopOptionsTest, ExplainsAWrongCommandLineInOneLine) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{}, "no input file"},
      {{"a.dng", "b.dng", "-o", "x.png"}, "more than one input file"},
      {{"a.dng"}, "no output file (-o OUTPUT)"},
      {{"a.dng", "-o"}, "-o needs a file name"},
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
      {{"a.dng", "-o", "x.png", "--exposure", "1ev"}, "--exposure needs a number of stops between -20 and 20, not '1ev'"},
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
  for (const auto& c : cases) {
    const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
    EXPECT_FALSE(parsed.options) << c.error;
    EXPECT_FALSE(parsed.help);
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(DevelopOptionsTest, UsageListsEveryExitCode) {
  const std::string usage = UsageText();
  for (const char* line : {"  0  the picture", "  3  the input is missing", "  4  the input is not a camera raw",
                           "  5  the raw file has no", "  6  the demosaic network", "  7  the output cannot",
                           "  8  the output exists"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace varnix::develop
