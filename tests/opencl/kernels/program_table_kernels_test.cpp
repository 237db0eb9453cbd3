// The programs as the runtime registers and builds them: every program of the table builds on the device
// with kernels. The kernel tests build the same registered programs and check their kernels one by one.
#include <CL/cl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opencl/programs/kilnworks.h"
#include "opencl/programs/opencl_runtime.h"

namespace varnix::test {
namespace {

TEST(ProgramTableTest, EveryRegisteredProgramBuildsWithKernels) {
  InitializeOpenClRuntime(OpenClInitializationOptions{});
  const std::vector<std::string> names = Kilnworks::Instance().RegisteredProgramNames();
  EXPECT_EQ(names.size(), 20u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    cl_program program = nullptr;
    ASSERT_NO_THROW(program = Kilnworks::Instance().GetProgram(name));
    cl_uint count = 0;
    ASSERT_EQ(clCreateKernelsInProgram(program, 0, nullptr, &count), CL_SUCCESS);
    EXPECT_GE(count, 1u);
  }
}

}  // namespace
}  // namespace varnix::test
