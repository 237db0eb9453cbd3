// The programs as the runtime registers and builds them: the table's sources and options for the raw processor,
// scope and edit-graph manifests agree with the kernel tests, and every registered program builds on the device
// with kernels (one to three for the programs tested here).
#include <CL/cl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "opencl/kernels/gpu_dag_programs.h"
#include "opencl/programs/kilnworks.h"
#include "opencl/programs/opencl_runtime.h"

namespace varnix::test {
namespace {

// The raw processor, scope and edit-graph programs with the sources and options their kernel tests build.
std::vector<ClProgramEntry> TestedPrograms() {
  const std::string raw = "decoders/processor/operators/gpu/opencl_shader/";
  std::vector<ClProgramEntry> programs = GpuDagPrograms();
  programs.push_back({"raw_processor_core", {raw + "raw_utils_opencl.cl", raw + "to_linear_ref.cl"}, "-cl-std=CL1.2"});
  programs.push_back(
      {"raw_processor_debayer_rcd", {raw + "raw_utils_opencl.cl", raw + "debayer_rcd.cl"}, "-cl-std=CL1.2"});
  programs.push_back({"raw_processor_xtrans", {raw + "xtrans_interpolate.cl"}, "-cl-std=CL1.2"});
  programs.push_back({"raw_processor_highlight", {raw + "highlight_reconstruct.cl"}, "-cl-std=CL1.2"});
  programs.push_back({"raw_processor_cvt_ref_space", {raw + "cvt_ref_space.cl"}, "-cl-std=CL1.2"});
  programs.push_back({"scope_analyzer", {"edit/scope/opencl_shader/scope_analyzer.cl"}, "-cl-std=CL1.2"});
  return programs;
}

class ProgramTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeOpenClRuntime(OpenClInitializationOptions{}); }

  static std::vector<std::string> RelativeSources(const std::string& program) {
    const std::filesystem::path root = std::filesystem::path(std::getenv("VARNIX_SOURCE_DIR")) / "src";
    std::vector<std::string> relative;
    for (const std::filesystem::path& path : Kilnworks::Instance().RegisteredSourcePaths(program)) {
      relative.push_back(path.lexically_relative(root).generic_string());
    }
    return relative;
  }
};

TEST_F(ProgramTableTest, RegisteredSourcesAndOptionsAreTheTestedOnes) {
  const std::vector<ClProgramEntry> programs = TestedPrograms();
  for (const ClProgramEntry& program : programs) {
    SCOPED_TRACE(program.name);
    EXPECT_EQ(RelativeSources(program.name), program.sources);
    EXPECT_EQ(Kilnworks::Instance().RegisteredBuildOptions(program.name), program.options);
  }
}

TEST_F(ProgramTableTest, EveryRegisteredProgramBuildsWithKernels) {
  std::set<std::string> tested;
  for (const ClProgramEntry& program : TestedPrograms()) tested.insert(program.name);
  const std::vector<std::string> names = Kilnworks::Instance().RegisteredProgramNames();
  EXPECT_EQ(names.size(), 20u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    cl_program program = nullptr;
    ASSERT_NO_THROW(program = Kilnworks::Instance().GetProgram(name));
    cl_uint count = 0;
    ASSERT_EQ(clCreateKernelsInProgram(program, 0, nullptr, &count), CL_SUCCESS);
    EXPECT_GE(count, 1u);
    if (tested.count(name) != 0) {
      EXPECT_LE(count, 3u);
    }
  }
}

}  // namespace
}  // namespace varnix::test
