/*
 * Runs the GPU kernel check as a separate process through RunTool and compares each run's exit
 * code, standard error and standard output with exact or patterned text. The command-line cases
 * start the built varnix-gpu-check directly. GpuCheckAssetFolderTest copies that tool beside a
 * crafted opencl folder and checksum list, so each list failure shows before any OpenCL work.
 * GpuCheckProgramsTest writes its own sources and list into one folder and drives
 * gpu_check_scenario with name=source specs, checking builds, kernel counts and inventory failures
 * on PoCL's pthread device. The last test runs the build tree's own package.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <string>
#include <vector>

#include "opencl/test_files.h"
#include "platform/paths.h"

namespace varnix::gpu_check {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::varnix::testing::TempDir;
using ::varnix::testing::WriteFile;

// exit_code is -1 when the process did not end with a normal exit, so a crash never matches the
// expected codes 0 or 1.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

RunResult RunTool(const std::filesystem::path& program, const QStringList& arguments) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // A copied tool finds the libraries of the build tree this way.
  environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                     QString::fromStdString(platform::ExecutableDirectory().string()));
  process.setProcessEnvironment(environment);
  process.start(QString::fromStdString(program.string()), arguments);
  // Waits up to 600000 ms, ten minutes; a timeout is reported as a failure naming the program, and
  // whatever output exists is still read and returned.
  EXPECT_TRUE(process.waitForFinished(600000)) << program;
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

// QByteArray::toHex gives lower-case hex, so every digest built here is lower case, which the
// upper-case case in ListFailures depends on.
std::string Sha256(std::string_view content) {
  return QCryptographicHash::hash(QByteArray(content.data(), static_cast<qsizetype>(content.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// One list line in the accepted form: the hex digest, exactly two spaces, the path and a newline;
// the failure cases below vary one part of this at a time.
std::string Entry(std::string_view content, const std::string& path) { return Sha256(content) + "  " + path + "\n"; }

std::filesystem::path BinDir() { return platform::ExecutableDirectory(); }

// On failure the tool's whole standard error is this prefix, the message and one newline, so
// comparing err with EXPECT_EQ also proves nothing else was written.
std::string Failure(const std::string& message) { return "GPU kernel verification failed: " + message + "\n"; }

TEST(GpuCheckCommandLineTest, OnlyTheOpenClOptionRuns) {
  struct Case {
    QStringList arguments;
    std::string message;
  };
  // Only a single "--opencl" runs: a repeated option or any extra argument gives the usage text,
  // and one other argument, even an empty one, is named as an unbuilt backend.
  const Case cases[] = {
      {{}, "Usage: varnix-gpu-check --opencl|--metal"},
      {{"--opencl", "--opencl"}, "Usage: varnix-gpu-check --opencl|--metal"},
      {{"--OPENCL"}, "Requested GPU backend is not built: --OPENCL"},
      {{"--metal"}, "Requested GPU backend is not built: --metal"},
      {{""}, "Requested GPU backend is not built: "},
      // Options that Qt's application object would take for itself count as given.
      {{"-qmljsdebugger=port:5555"}, "Requested GPU backend is not built: -qmljsdebugger=port:5555"},
      {{"--opencl", "--qmljsdebugger=port:5555"}, "Usage: varnix-gpu-check --opencl|--metal"},
      {{"--opencl", "-qmljsdebugger", "port:5555"}, "Usage: varnix-gpu-check --opencl|--metal"},
  };
  for (const Case& c : cases) {
    const RunResult result = RunTool(BinDir() / "varnix-gpu-check", c.arguments);
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_EQ(result.err, Failure(c.message));
    EXPECT_EQ(result.out, "");
  }
}

// The real tool copied beside a crafted asset folder: every list failure ends the run before OpenCL work.
class GpuCheckAssetFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = dir_.path() / "varnix-gpu-check";
    // The failure messages name files under assets_, which lies next to this copy, so the copied
    // tool reads the opencl folder beside its own location rather than the build tree's.
    std::filesystem::copy_file(BinDir() / "varnix-gpu-check", tool_);
    assets_ = dir_.path() / "opencl";
    WriteFile(assets_ / "k/one.cl", kOne);
    WriteFile(assets_ / "k/two.cl", kTwo);
  }

  RunResult RunWithList(const std::string& list) {
    // Each call overwrites the list, so the cases of a loop do not see one another's entries.
    WriteFile(assets_ / "runtime-assets.sha256", list);
    return RunTool(tool_, {"--opencl"});
  }

  static constexpr std::string_view kOne = "__kernel void one(__global int* d) { d[0] = 1; }\n";
  static constexpr std::string_view kTwo = "__kernel void two(__global int* d) { d[0] = 2; }\n";
  TempDir dir_;
  std::filesystem::path tool_;
  std::filesystem::path assets_;
};

TEST_F(GpuCheckAssetFolderTest, ListFailures) {
  // The right digest in upper case is refused as a differing file, not as a malformed line, so the
  // comparison is exact against lower-case hex.
  std::string upper = Sha256(kOne);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Missing and differing assets are reported with the absolute asset folder, a slash and the
  // list's path.
  const std::string full = assets_.string() + "/";
  struct Case {
    const char* what;
    std::string list;
    std::string message;
  };
  // The "directory" case lists k, which exists as a folder, yet it is reported as missing, so only
  // regular files count as present.
  const std::vector<Case> cases = {
      {"trailing blank line", Entry(kOne, "k/one.cl") + "\n", "Invalid GPU asset checksum entry"},
      {"one space", Sha256(kOne) + " k/one.cl\n", "Invalid GPU asset checksum entry"},
      {"tab", Sha256(kOne) + "\tk/one.cl\n", "Invalid GPU asset checksum entry"},
      {"space and tab", Sha256(kOne) + " \tk/one.cl\n", "Invalid GPU asset checksum entry"},
      {"no path", Sha256(kOne) + "  \n", "Invalid GPU asset checksum entry"},
      {"short digest", Sha256(kOne).substr(1) + "  k/one.cl\n", "Invalid GPU asset checksum entry"},
      {"parent part", Entry(kOne, "k/../k/one.cl"), "Invalid GPU asset path: k/../k/one.cl"},
      {"absolute", Entry(kOne, "/k/one.cl"), "Invalid GPU asset path: /k/one.cl"},
      {"duplicate", Entry(kOne, "k/one.cl") + Entry(kTwo, "k/two.cl") + Entry(kOne, "k/one.cl"),
       "Duplicate GPU asset: k/one.cl"},
      {"missing", Entry(kOne, "k/three.cl"), "Missing GPU asset: " + full + "k/three.cl"},
      {"directory", Entry(kOne, "k"), "Missing GPU asset: " + full + "k"},
      {"upper-case digest", upper + "  k/one.cl\n", "GPU asset differs from build input: " + full + "k/one.cl"},
      {"altered file", Entry(kTwo, "k/one.cl"), "GPU asset differs from build input: " + full + "k/one.cl"},
      {"empty list", "", "GPU asset checksum list is empty"},
  };
  for (const Case& c : cases) {
    const RunResult result = RunWithList(c.list);
    EXPECT_EQ(result.exit_code, 1) << c.what;
    EXPECT_EQ(result.err, Failure(c.message)) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
  }
}

TEST_F(GpuCheckAssetFolderTest, MissingListAndAcceptedEntriesReachTheInventoryCheck) {
  // This run happens before any list is written, so the checksum list is absent.
  RunResult result = RunTool(tool_, {"--opencl"});
  EXPECT_EQ(result.err, Failure("Cannot read " + assets_.string() + "/runtime-assets.sha256"));

  // Surrounding white space, CRLF line ends, an empty path part and a name beginning with ":" are
  // accepted; the table's sources are not in this list, so the run stops at the inventory, still before
  // any OpenCL work.
  WriteFile(assets_ / ":colon.cl", kOne);
  // The list accepts k//one.cl for k/one.cl and a name starting with a colon, and it reaches the
  // inventory check, which reports the first table source not listed.
  result = RunWithList("  " + Sha256(kOne) + "  k//one.cl \r\n" + Entry(kTwo, "k/two.cl") + Entry(kOne, ":colon.cl"));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            Failure("OpenCL source is absent from the package inventory: include/edit/runtime/lens_calib_math.h"));
  EXPECT_EQ(result.out, "");
}

// The check driven with programs of the test's own, in a folder that is both source root and asset folder.
class GpuCheckProgramsTest : public ::testing::Test {
 protected:
  void Add(const std::string& path, std::string_view content) {
    // Files written through Add are always listed; files written with WriteFile alone stay
    // unlisted, which the inventory test uses.
    WriteFile(dir_.path() / path, content);
    list_ += Entry(content, path);
  }
  RunResult RunScenario(const QStringList& programs) {
    WriteFile(dir_.path() / "runtime-assets.sha256", list_);
    // The same folder is passed twice, as asset folder and as source root, so relative sources
    // resolve to the files Add wrote.
    QStringList arguments{QString::fromStdString(dir_.path().string()), QString::fromStdString(dir_.path().string())};
    arguments += programs;
    return RunTool(BinDir() / "gpu_check_scenario", arguments);
  }

  TempDir dir_;
  std::string list_;
};

// Splits on newlines and drops them; a trailing newline adds no empty line, so "a\nb\n" and "a\nb"
// both give {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST_F(GpuCheckProgramsTest, EveryProgramBuildsAndTheSummaryCountsKernels) {
  Add("inc/scale.h", "inline int scale(int v) { return v * 2; }\n");
  Add("cl/pair.cl",
      "__kernel void first(__global int* d) { d[0] = scale(d[0]); }\n"
      "__kernel void second(__global int* d) { d[1] = scale(d[1]); }\n");
  Add("cl/single.cl", "__kernel void only(__global int* d) { d[0] = 0; }\n");
  Add("unused.txt", "listed files that no program uses are verified by their digest alone\n");
  // b_pair is given first, yet the expected output lists a_single first, so programs are built in
  // name order rather than in order of registration.
  const RunResult result = RunScenario({"b_pair=inc/scale.h,cl/pair.cl", "a_single=cl/single.cl"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = Lines(result.out);
  // Eight lines: the device line, three per program (build begin, build end, kernel count) for two
  // programs, and the summary, 1 + 3 * 2 + 1.
  ASSERT_EQ(lines.size(), 8u) << result.out;
  EXPECT_THAT(lines[0], StartsWith("OpenCL device=pthread"));
  EXPECT_THAT(lines[0], HasSubstr(" driver="));
  EXPECT_THAT(lines[1],
              MatchesRegex("opencl\\.program\\.build\\.begin Kilnworks: program='a_single', device='pthread.*', "
                           "driver='.*', build_options='<none>'"));
  EXPECT_THAT(lines[2], MatchesRegex("opencl\\.program\\.build\\.end program='a_single' error=0 ms=[0-9]+"));
  EXPECT_EQ(lines[3], "OpenCL program=a_single kernels=1");
  EXPECT_THAT(lines[4], StartsWith("opencl.program.build.begin Kilnworks: program='b_pair'"));
  EXPECT_THAT(lines[5], StartsWith("opencl.program.build.end program='b_pair' error=0 ms="));
  EXPECT_EQ(lines[6], "OpenCL program=b_pair kernels=2");
  // kernels=3 counts first and second of b_pair plus only; unused.txt is checked by digest but
  // belongs to no program.
  EXPECT_EQ(lines[7], "gpu.kernels.ok=opencl programs=2 kernels=3");
}

TEST_F(GpuCheckProgramsTest, ProgramFailuresEndTheRun) {
  Add("cl/good.cl", "__kernel void good(__global int* d) { d[0] = 1; }\n");
  Add("cl/broken.cl", "__kernel void broken(__global int* d) { d[0] = undeclared; }\n");
  Add("cl/helpers.cl", "int helper(int v) { return v + 1; }\n");

  // a_good builds and is reported before b_broken fails with -11, OpenCL's build-failure code, and
  // no summary line follows.
  RunResult result = RunScenario({"a_good=cl/good.cl", "b_broken=cl/broken.cl"});
  EXPECT_EQ(result.exit_code, 1);
  // PoCL's compiler writes diagnostics of its own to standard error first.
  EXPECT_THAT(result.err, HasSubstr("GPU kernel verification failed: Kilnworks: program='b_broken', device='pthread"));
  EXPECT_THAT(result.err, HasSubstr("', build_options='<none>': failed to build program (OpenCL error -11).\n"));
  EXPECT_THAT(result.err, HasSubstr("undeclared"));  // the compiler's log
  EXPECT_THAT(result.out, HasSubstr("OpenCL program=a_good kernels=1\n"));
  EXPECT_THAT(result.out, HasSubstr("opencl.program.build.end program='b_broken' error=-11 ms="));
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("gpu.kernels.ok")));

  // helpers.cl compiles but holds no __kernel function, so the run fails when enumerating kernels,
  // reported with error 0.
  result = RunScenario({"helpers_only=cl/helpers.cl"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, Failure("Cannot enumerate kernels in helpers_only: OpenCL error 0"));
}

TEST_F(GpuCheckProgramsTest, InventoryFailuresComeBeforeAnyBuild) {
  Add("cl/listed.cl", "__kernel void listed(__global int* d) { d[0] = 1; }\n");
  WriteFile(dir_.path() / "cl/unlisted.cl", "__kernel void unlisted(__global int* d) { d[0] = 1; }\n");
  // The file is never written: the source-root check refuses the absolute path before the file's
  // existence matters.
  const std::string outside = (dir_.path().parent_path() / "outside.cl").string();
  struct Case {
    QStringList programs;
    std::string message;
  };
  const Case cases[] = {
      {{"a=cl/listed.cl", "b=cl/listed.cl,cl/unlisted.cl"},
       "OpenCL source is absent from the package inventory: cl/unlisted.cl"},
      {{"a=cl/listed.cl", "z=" + QString::fromStdString(outside)}, "OpenCL source is outside the source root: z"},
      {{}, "No OpenCL programs are registered"},
  };
  for (const Case& c : cases) {
    const RunResult result = RunScenario(c.programs);
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_EQ(result.err, Failure(c.message));
    EXPECT_EQ(result.out, "") << c.message;  // no device line, no trace
  }
}

// The build tree's own package: every program of the application's table, built on PoCL.
TEST(GpuCheckPackageTest, BuildTreePackagePassesWithAllTwentyPrograms) {
  const RunResult result = RunTool(BinDir() / "varnix-gpu-check", {"--opencl"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_FALSE(lines.empty());
  // The regex demands exactly twenty programs and a kernel count with no leading zero, that is at
  // least one.
  EXPECT_THAT(lines.back(), MatchesRegex("gpu\\.kernels\\.ok=opencl programs=20 kernels=[1-9][0-9]*"));
  int program_lines = 0;
  // rfind with position 0 tests for the prefix, so each program's count line adds one and the
  // build trace lines add nothing.
  for (const std::string& line : lines) program_lines += line.rfind("OpenCL program=", 0) == 0;
  EXPECT_EQ(program_lines, 20);
}

}  // namespace
}  // namespace varnix::gpu_check
