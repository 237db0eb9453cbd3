#include "opencl/programs/opencl_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/error_of.h"
#include "opencl/context/devicore.h"
#include "opencl/programs/kilnworks.h"
#include "opencl/test_files.h"

namespace varnix {
namespace {

using ::varnix::test::ErrorOf;
using ::varnix::testing::TempDir;
using ::varnix::testing::WriteFile;

// One process without a usable device first (PoCL offers no GPU), then with the CPU chosen by name.
TEST(OpenClRuntimeTest, WithoutAUsableDeviceEntryPointsFailAndEarlyBuildsStayFailed) {
  ASSERT_FALSE(Devicore::Instance().IsInitialized());
  TempDir dir;
  WriteFile(dir.path() / "early.cl", "__kernel void early(__global int* d) { d[0] = 1; }\n");
  Kilnworks::Instance().RegisterProgram({"early_program", {dir.path() / "early.cl"}, "", true});
  Kilnworks::Instance().RegisterProgram({"later_program", {dir.path() / "early.cl"}, "", false});

  ::unsetenv("VARNIX_OPENCL_DEVICE");
  EXPECT_FALSE(TryPrepareOpenClRuntime({}));
  EXPECT_FALSE(TryInitializeOpenClRuntime({}));
  EXPECT_THROW(InitializeOpenClRuntime({}), std::runtime_error);
  EXPECT_EQ(Devicore::Instance().LastInitializationError(), "");  // the runtime path drops the message
  EXPECT_EQ(ErrorOf([] { Kilnworks::Instance().GetProgram("early_program"); }),
            "Kilnworks: OpenCL context is not initialized.");
  EXPECT_FALSE(Kilnworks::Instance().RegisteredSourcePaths("raw_processor_core").empty());  // table registered

  ::setenv("VARNIX_OPENCL_DEVICE", "pthread", 1);
  EXPECT_TRUE(TryInitializeOpenClRuntime({}));
  EXPECT_TRUE(Devicore::Instance().IsInitialized());
  // The early failure is permanent; a program never asked for before builds now.
  EXPECT_EQ(ErrorOf([] { Kilnworks::Instance().GetProgram("early_program"); }),
            "Kilnworks: OpenCL context is not initialized.");
  EXPECT_NE(Kilnworks::Instance().GetProgram("later_program"), nullptr);
}

}  // namespace
}  // namespace varnix
