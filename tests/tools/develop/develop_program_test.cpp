// varnix-develop as a program: its exit codes, one-line messages and the files it leaves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "tools/develop/develop_runner.h"
#include "tools/develop/develop_samples.h"

namespace varnix::develop {
namespace {

using test::ProgramRun;
using test::RunDevelop;
using varnix::testing::ReadFile;
using varnix::testing::ScratchDir;
using varnix::testing::ShellQuote;

// Returns the names of a directory's direct entries, not its subdirectories' contents. They are
// sorted so that two listings compare equal whatever order the filesystem yields them in.
std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the program once per failing case and checks four things: the exit code, that stderr is
// exactly one line prefixed with the program name, that stdout is empty, and that the scratch
// directory gains no file.
TEST(DevelopProgramTest, FailsWithItsOwnExitCodeAndOneLineAndLeavesNoFile) {
  const test::SampleSet& errors = test::Samples("errors");
  const test::SampleSet& demo = test::Samples("test");
  const test::SampleSet& damaged = test::Samples("damaged");
  ScratchDir dir;
  // notes.txt is readable but not raw, giving code 4. existing.png holds known bytes so that the
  // code-8 case can show it was not overwritten.
  const std::filesystem::path notes = dir.WriteFile("notes.txt", "not a raw file\n");
  const std::filesystem::path existing = dir.WriteFile("existing.png", "keep me");
  std::filesystem::create_directories(dir / "models");  // a model directory without weight files
  const std::string bayer = (demo.dir / "canon_rggb_astronaut.dng").string();
  const std::string out = (dir / "out.png").string();
  // Pointing the model directory at the empty models directory makes the bayer weight file
  // missing, which gives code 6.
  const std::string no_weights = "VARNIX_FALDERA_MODEL_DIR=" + ShellQuote((dir / "models").string());
  const struct {
    std::vector<std::string> arguments;
    std::string environment;
    int exit_code;
    std::string message;
  } cases[] = {
      {{bayer}, "", 2, "no output file (-o OUTPUT) (see --help)"},
      {{bayer, "-o", (dir / "out.gif").string()},
       "",
       2,
       "the output must end in .png, .tif, .tiff, .jpg or .jpeg: " + (dir / "out.gif").string() + " (see --help)"},
      {{bayer, "-o", (dir / "out.jpg").string(), "--quality", "0"},
       "",
       2,
       "--quality needs a whole number from 1 to 100, not '0' (see --help)"},
      {{bayer, "-o", out, "--passes", "16"}, "", 2, "--passes takes 1, 2, 4 or 8 (see --help)"},
      {{(dir / "missing.dng").string(), "-o", out}, "", 3, (dir / "missing.dng").string() + ": no such file"},
      {{dir.path().string(), "-o", out}, "", 3, dir.path().string() + ": not a regular file"},
      {{notes.string(), "-o", out}, "", 4, notes.string() + ": not a camera raw file LibRaw knows"},
      {{(errors.dir / "linear.dng").string(), "-o", out},
       "",
       5,
       (errors.dir / "linear.dng").string() + ": linear raw data (already demosaiced), not a mosaic"},
      {{(errors.dir / "four_colour.dng").string(), "-o", out},
       "",
       5,
       (errors.dir / "four_colour.dng").string() +
           ": a 4-colour (GMCY) filter mosaic; only red, green and blue mosaics are supported"},
      {{(errors.dir / "greens_in_a_row.dng").string(), "-o", out},
       "",
       5,
       (errors.dir / "greens_in_a_row.dng").string() + ": an unsupported colour filter layout"},
      {{(errors.dir / "oversized.dng").string(), "-o", out},
       "",
       4,
       (errors.dir / "oversized.dng").string() +
           ": a raw image of 30000 x 30000 pixels, beyond the 268435456 that can be developed"},
      // LibRaw's own line about the end of the file is not printed beside the program's.
      {{(damaged.dir / "nikon_bggr_cut.nef").string(), "-o", out},
       "",
       4,
       (damaged.dir / "nikon_bggr_cut.nef").string() + ": damaged raw data: the file ends before the image data does"},
      {{(damaged.dir / "canon_rggb_zeroed.dng").string(), "-o", out},
       "",
       4,
       (damaged.dir / "canon_rggb_zeroed.dng").string() + ": no raw image data: every pixel holds the value 0"},
      {{bayer, "-o", out},
       no_weights,
       6,
       "Faldera weight file missing: " + (dir / "models/bayer.safetensors").string()},
      {{bayer, "-o", (dir / "nowhere/out.png").string()},
       "",
       7,
       (dir / "nowhere/out.png").string() + ": the directory " + (dir / "nowhere").string() + " does not exist"},
      {{bayer, "-o", existing.string()}, "", 8, existing.string() + ": already exists (use --force to replace it)"},
  };
  // The snapshot is taken after notes.txt, existing.png and models are made, so only a file left
  // behind by a run would change the listing.
  const std::vector<std::string> before = FilesIn(dir.path());
  for (const auto& c : cases) {
    // Exit codes group the failures. Code 2 is a wrong command line, whose message ends in "(see
    // --help)". Code 3 is a missing or non-regular input, and code 4 an input that is not a usable
    // raw, including the oversized one. Code 5 is an unsupported mosaic, 6 missing weights, 7 a
    // missing output directory, and 8 an existing output.
    const ProgramRun run = RunDevelop(dir, c.arguments, c.environment);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.message;
    EXPECT_EQ(run.err, "varnix-develop: " + c.message + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FilesIn(dir.path()), before) << c.message;
  }
  // The code-8 case must leave the existing file's contents untouched, not only its name in the
  // listing.
  EXPECT_EQ(ReadFile(existing), "keep me");
}

// Latin-1 names (not UTF-8) of the files and the lens: the picture is written, and the JSON summary is
// valid, with U+FFFD for each such byte.
TEST(DevelopProgramTest, SummarisesNamesThatAreNotUtf8) {
  ScratchDir dir;
  std::string raw = ReadFile(test::Samples("test").dir / "canon_rggb_astronaut.dng");
  // The lens name is found among the raw file's bytes so that one of its bytes can be replaced.
  // The ASSERT stops the test if the sample does not contain it.
  const size_t lens = raw.find("EF 24-105mm");
  ASSERT_NE(lens, std::string::npos);
  // Offset 5 in "EF 24-105mm" is the hyphen, so the lens name ends up holding one byte that is
  // invalid as UTF-8.
  raw[lens + 5] = '\xb7';  // a middle dot in Latin-1
  const std::filesystem::path input = dir.WriteFile("caf\xe9.dng", raw);
  const std::filesystem::path output = dir / "caf\xe9.png";
  // --no-lens is given, so the lens name is only reported, not used to correct the picture.
  const ProgramRun run = RunDevelop(dir, {input.string(), "-o", output.string(), "--json", "--no-lens"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // On disk the output keeps its real, non-UTF-8 name; only the summary replaces the byte.
  EXPECT_TRUE(std::filesystem::is_regular_file(output));
  // parse throws on invalid JSON, so this line alone fails the test if the summary is not valid.
  const nlohmann::json summary = nlohmann::json::parse(run.out);
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_EQ(summary["input"], (dir / ("caf" + replacement + ".dng")).string());
  EXPECT_EQ(summary["output"], (dir / ("caf" + replacement + ".png")).string());
  // The expected name starts with "Canon" and ends in the lens suffix, so the summary reports the
  // file's full lens model with the altered byte replaced.
  EXPECT_EQ(summary["shot"]["lens_model"], "Canon EF 24" + replacement + "105mm f/4L IS USM");
}

// A directory that takes no new file is found before the input is read (this one is not even raw).
TEST(DevelopProgramTest, ChecksTheOutputDirectoryTakesAFileBeforeReadingTheInput) {
  ScratchDir dir;
  const std::filesystem::path notes = dir.WriteFile("notes.txt", "not a raw file\n");
  // The input is not raw, so a code-4 result here would show that the input was read before the
  // output directory was checked.
  const ProgramRun run = RunDevelop(dir, {notes.string(), "-o", "/sys/out.png"});
  EXPECT_EQ(run.exit_code, 7);
  // Only the start is compared, because the reason after the last colon comes from the system.
  const std::string start = "varnix-develop: /sys/out.png: cannot create a file in /sys: ";
  EXPECT_EQ(run.err.substr(0, start.size()), start);
  // Exactly one newline means the system's reason stays on the same single line.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_FALSE(std::filesystem::exists("/sys/out.png"));
}

// Several files into a directory that is made for them: the damaged one is reported with its own
// message and code, the others are developed, and the run exits with the failure's code.
TEST(DevelopProgramTest, DevelopsTheOtherFilesOfABatchWhenOneFails) {
  const test::SampleSet& damaged = test::Samples("damaged");
  ScratchDir dir;
  // pictures does not exist yet. The trailing slash on -o below marks it as a directory, and the
  // program is expected to create it.
  const std::filesystem::path out = dir / "pictures";
  const std::string zeroed = (damaged.dir / "canon_rggb_zeroed.dng").string();
  const ProgramRun run =
      RunDevelop(dir, {(damaged.dir / "canon_rggb.dng").string(), zeroed, (damaged.dir / "fuji_xtrans.dng").string(),
                       (damaged.dir / "nikon_bggr.nef").string(), "-o", out.string() + "/", "--json", "--no-lens",
                       "--format", "tiff"});
  // Three files succeed, yet the run exits with the zeroed file's code 4.
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.err, "varnix-develop: " + zeroed + ": no raw image data: every pixel holds the value 0\n");
  // The zeroed file leaves no output; each of the others becomes a .tiff named after its stem.
  EXPECT_EQ(FilesIn(out), (std::vector<std::string>{"canon_rggb.tiff", "fuji_xtrans.tiff", "nikon_bggr.tiff"}));
  std::vector<std::string> outputs;
  std::istringstream lines(run.out);
  // With --json, stdout holds one JSON object per line, one for each developed file, in argument
  // order.
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json summary = nlohmann::json::parse(line);
    outputs.push_back(std::filesystem::path(summary["output"].get<std::string>()).filename().string());
    // The total stage time must exceed the decode stage alone.
    EXPECT_GT(summary["stages_ms"]["total"].get<double>(), summary["stages_ms"]["decode"].get<double>());
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{"canon_rggb.tiff", "fuji_xtrans.tiff", "nikon_bggr.tiff"}));

  // Again without --force: every output exists, each is refused, and the first refusal's code is the run's.
  const ProgramRun again =
      RunDevelop(dir, {(damaged.dir / "canon_rggb.dng").string(), (damaged.dir / "nikon_bggr.nef").string(), "-o",
                       out.string(), "--format", "tiff"});
  // pictures now exists, so -o without a slash still names it. Both outputs are refused with code
  // 8, and each refusal gets its own line.
  EXPECT_EQ(again.exit_code, 8);
  EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 2) << again.err;
}

// Help exits 0 and writes the usage to stdout, leaving stderr empty.
TEST(DevelopProgramTest, HelpListsTheExitCodes) {
  ScratchDir dir;
  const ProgramRun run = RunDevelop(dir, {"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("usage: varnix-develop INPUT -o OUTPUT [options]"), std::string::npos);
  EXPECT_NE(run.out.find("  8  the output exists and --force was not given"), std::string::npos);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace varnix::develop
