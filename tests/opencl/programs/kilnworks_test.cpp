/*
 * Exercises the shared program store: it rejects bad registrations, returns empty results for
 * unknown names, runs one build for concurrent requests, joins sources in order with their build
 * options, keeps build and open failures permanent, warms up required programs and lists names in
 * sorted order. The store is the single `Kilnworks::Instance()` shared by every test in the
 * process, so each test registers programs under names of its own. `Register` writes each source
 * into the test's temporary folder before registering the files in order. `TraceRecorder` installs
 * a trace sink for its lifetime and filters lines by program name, so traces from other programs
 * do not count. `SetUpTestSuite` initializes the device once, before any test builds, and
 * `Description` reads that device's name and driver.
 */
#include "opencl/programs/kilnworks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error_of.h"
#include "opencl/context/devicore.h"
#include "opencl/context/opencl_api_counters.h"
#include "opencl/test_files.h"

namespace varnix {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::varnix::test::ErrorOf;
using ::varnix::testing::TempDir;
using ::varnix::testing::WriteFile;

// A minimal kernel that builds, used wherever a test only needs some program to exist.
constexpr char kAddKernel[] = "__kernel void add_one(__global int* data) { data[get_global_id(0)] += 1; }\n";

// Collects the build trace lines of the store while it is alive.
class TraceRecorder {
 public:
  // The sink can be called from any thread that builds; the concurrent test calls it from six at
  // once, so every append takes the mutex.
  TraceRecorder() {
    Kilnworks::Instance().SetBuildTraceSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Resetting the sink to an empty callable stops the store from calling into a recorder that no
  // longer exists, since the lambda captured `this`.
  ~TraceRecorder() { Kilnworks::Instance().SetBuildTraceSink({}); }

  // The name is matched with its quotes, so for example "sorted_a" never matches a line for
  // "program='sorted_ab'"; a begin line and an end line both carry the pattern.
  std::vector<std::string> LinesFor(const std::string& program) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> matching;
    for (const std::string& line : lines_) {
      if (line.find("program='" + program + "'") != std::string::npos) matching.push_back(line);
    }
    return matching;
  }

 private:
  // Mutable so the const `LinesFor` can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class KilnworksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Devicore::Instance().Initialize({}); }

  // Registers a program whose sources are written to this test's folder, in order.
  std::string Register(const std::string& name, const std::vector<std::string>& sources, std::string options = "",
                       bool required = false) {
    // `source_paths` starts empty and is filled below in the order the sources were given, which
    // is the order the store joins them.
    OpenClProgramDescriptor descriptor{name, {}, std::move(options), required};
    for (size_t i = 0; i < sources.size(); ++i) {
      // Files are named `<name>_<index>.cl`; for example, "ordered_sources" gets
      // `ordered_sources_0.cl` and `ordered_sources_1.cl`.
      const auto path = dir_.path() / (name + "_" + std::to_string(i) + ".cl");
      WriteFile(path, sources[i]);
      descriptor.source_paths.push_back(path);
    }
    Kilnworks::Instance().RegisterProgram(descriptor);
    return name;
  }

  std::string Description(const std::string& name, const std::string& shown_options) const {
    const OpenClDeviceCapabilities& device = Devicore::Instance().Capabilities();
    return "Kilnworks: program='" + name + "', device='" + device.name + "', driver='" + device.driver_version +
           "', build_options='" + shown_options + "'";
  }

  // A fresh folder per test, removed with its files when the test ends.
  TempDir dir_;
};

// Each bad descriptor must throw its exact message and leave the store as it was: the first
// registration of "registered_once" keeps its options and its single path, and "no_sources" is
// never stored.
TEST_F(KilnworksTest, RegistrationErrorsChangeNothing) {
  Register("registered_once", {kAddKernel});
  struct Case {
    OpenClProgramDescriptor descriptor;
    std::string message;
  };
  // The duplicate case differs in path, options and required flag, so the checks after the loop
  // show that none of them replaced the stored entry.
  const std::vector<Case> cases = {
      {{"", {dir_.path() / "a.cl"}, "", false}, "Kilnworks: program name must not be empty."},
      {{"no_sources", {}, "", false}, "Kilnworks: program must have at least one source path."},
      {{"registered_once", {dir_.path() / "b.cl"}, "-DX", true},
       "Kilnworks: duplicate program registration: registered_once"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { Kilnworks::Instance().RegisterProgram(c.descriptor); }), c.message);
  }
  EXPECT_EQ(Kilnworks::Instance().RegisteredBuildOptions("registered_once"), "");
  EXPECT_EQ(Kilnworks::Instance().RegisteredSourcePaths("registered_once"),
            std::vector<std::filesystem::path>{dir_.path() / "registered_once_0.cl"});
  EXPECT_TRUE(Kilnworks::Instance().RegisteredSourcePaths("no_sources").empty());
}

// The queries answer unknown names with empty or false values instead of throwing; only
// `GetProgram` treats an unknown name as an error.
TEST_F(KilnworksTest, UnknownNamesYieldEmptyResultsAndGetProgramThrows) {
  Kilnworks& store = Kilnworks::Instance();
  EXPECT_TRUE(store.RegisteredSourcePaths("never_registered").empty());
  EXPECT_EQ(store.RegisteredBuildOptions("never_registered"), "");
  EXPECT_FALSE(store.IsProgramBuilt("never_registered"));
  EXPECT_EQ(ErrorOf([&] { store.GetProgram("never_registered"); }),
            "Kilnworks: program is not registered: never_registered");
}

TEST_F(KilnworksTest, ConcurrentRequestsShareOneBuild) {
  TraceRecorder trace;
  const std::string name = Register("shared_build", {kAddKernel});
  // Counts are compared against this snapshot, so builds made earlier in the process do not affect
  // the delta.
  OpenClApiCounterScope counting(true);
  const OpenClApiCounters before = SnapshotOpenClApiCounters();

  constexpr int kThreads = 6;
  // The vector is sized before the threads start, so each thread writes its own slot and nothing
  // reallocates.
  std::vector<cl_program> programs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { programs[i] = Kilnworks::Instance().GetProgram(name); });
  }
  for (std::thread& thread : threads) thread.join();

  ASSERT_NE(programs[0], nullptr);
  for (cl_program program : programs) EXPECT_EQ(program, programs[0]);
  EXPECT_TRUE(Kilnworks::Instance().IsProgramBuilt(name));
  // Six requests but one compile: all threads get the same handle from a single build.
  EXPECT_EQ(DeltaOpenClApiCounters(before, SnapshotOpenClApiCounters()).program_builds, 1u);

  const std::vector<std::string> lines = trace.LinesFor(name);
  // A single begin/end pair is further proof that only one build ran.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "opencl.program.build.begin " + Description(name, "<none>"));
  EXPECT_THAT(lines[1],
              ::testing::MatchesRegex("opencl\\.program\\.build\\.end program='shared_build' error=0 ms=[0-9]+"));
}

TEST_F(KilnworksTest, SourcesAreConcatenatedInOrderWithTheBuildOptions) {
  TraceRecorder trace;
  // The first source defines `scaled` from `FACTOR` and the second calls it, so the build succeeds
  // only if the sources are joined in this order and `-DFACTOR=3` reaches the compiler.
  const std::string name = Register("ordered_sources",
                                    {"inline int scaled(int v) { return v * FACTOR; }\n",
                                     "__kernel void scale(__global int* d) { d[0] = scaled(d[0]); }\n"},
                                    "-DFACTOR=3");
  EXPECT_NE(Kilnworks::Instance().GetProgram(name), nullptr);
  // Non-empty options appear in the trace exactly as registered.
  EXPECT_EQ(trace.LinesFor(name).at(0), "opencl.program.build.begin " + Description(name, "-DFACTOR=3"));
}

TEST_F(KilnworksTest, BuildErrorCarriesTheLogAndIsPermanent) {
  TraceRecorder trace;
  // The missing expression is a syntax error, so the compiler fails; -11 is the OpenCL standard's
  // build-program-failure code.
  const std::string name = Register("broken_build", {"__kernel void broken(__global int* d) { d[0] = ; }\n"});
  const std::string first = ErrorOf([&] { Kilnworks::Instance().GetProgram(name); });
  const std::string prefix = Description(name, "<none>") + ": failed to build program (OpenCL error -11).";
  ASSERT_THAT(first, StartsWith(prefix + "\n"));
  // At least one character after the newline means the compiler's log text is present.
  EXPECT_GT(first.size(), prefix.size() + 1);  // the compiler's log follows
  EXPECT_THAT(first, HasSubstr("error"));
  EXPECT_FALSE(Kilnworks::Instance().IsProgramBuilt(name));

  const std::vector<std::string> lines = trace.LinesFor(name);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], StartsWith("opencl.program.build.end program='broken_build' error=-11 ms="));

  // Never retried: the same failure again, no further build.
  EXPECT_EQ(ErrorOf([&] { Kilnworks::Instance().GetProgram(name); }), first);
  // Still two lines: the second call returned the stored failure without starting another build.
  EXPECT_EQ(trace.LinesFor(name).size(), 2u);
}

TEST_F(KilnworksTest, MissingSourceFailsBeforeTracing) {
  TraceRecorder trace;
  // The `absent` folder is never created, so opening the file fails.
  const std::filesystem::path missing = dir_.path() / "absent" / "missing.cl";
  Kilnworks::Instance().RegisterProgram({"missing_source", {missing}, "", false});
  EXPECT_EQ(ErrorOf([&] { Kilnworks::Instance().GetProgram("missing_source"); }),
            "Kilnworks: failed to open source file: " + missing.string());
  // The open fails before the build begins, so no begin line is written.
  EXPECT_TRUE(trace.LinesFor("missing_source").empty());
  EXPECT_FALSE(Kilnworks::Instance().IsProgramBuilt("missing_source"));

  // A directory in place of the file is refused too, instead of building empty text.
  const std::filesystem::path directory = dir_.path() / "sources_dir.cl";
  // A directory with a `.cl` name, to check that only real files count as sources.
  std::filesystem::create_directories(directory);
  Kilnworks::Instance().RegisterProgram({"directory_source", {directory}, "", false});
  EXPECT_EQ(ErrorOf([&] { Kilnworks::Instance().GetProgram("directory_source"); }),
            "Kilnworks: failed to open source file: " + directory.string());
  EXPECT_TRUE(trace.LinesFor("directory_source").empty());
}

// Warm-up builds only programs registered with `required` set; the optional one stays unbuilt
// until someone asks for it.
TEST_F(KilnworksTest, WarmUpRequiredBuildsOnlyRequiredPrograms) {
  const std::string required = Register("warm_required", {kAddKernel}, "", true);
  const std::string optional = Register("warm_optional", {kAddKernel}, "", false);
  Kilnworks::Instance().WarmUpRequiredPrograms();
  EXPECT_TRUE(Kilnworks::Instance().IsProgramBuilt(required));
  EXPECT_FALSE(Kilnworks::Instance().IsProgramBuilt(optional));
}

TEST_F(KilnworksTest, RegisteredNamesAreSorted) {
  Register("sorted_b", {kAddKernel});
  Register("sorted_a", {kAddKernel});
  const std::vector<std::string> names = Kilnworks::Instance().RegisteredProgramNames();
  // The names are registered b-then-a, yet must come back sorted.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A superset check, because other tests' programs are in the same store.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"sorted_a", "sorted_b"}));
}

}  // namespace
}  // namespace varnix
