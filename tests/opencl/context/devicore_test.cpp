/*
 * Tests the process-wide Devicore singleton on the PoCL CPU device. The first test needs the
 * context not to exist yet and checks that failed attempts leave it uninitialised and retryable.
 * The fixture tests then share one context created in SetUpTestSuite. They check its capabilities,
 * that a repeated Initialize neither replaces the context nor adds sharing, the per-thread queue
 * scopes and their move rules, and the profiling queue override. They also check that concurrent
 * Initialize calls all see one context.
 */
#include "opencl/context/devicore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/error_of.h"

namespace varnix {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::varnix::test::ErrorOf;

void* FakeHostHandle() { return reinterpret_cast<void*>(0x1234); }

// Runs before the context exists in this process: PoCL offers only a CPU, so the automatic choice fails.
TEST(DevicoreBeforeInitializationTest, FailuresLeaveItUninitialisedAndRetryable) {
  Devicore& devicore = Devicore::Instance();
  // The singleton lives for the whole process, so once any test has initialised it the failure
  // paths can no longer be reached.
  if (devicore.IsInitialized()) GTEST_SKIP() << "the context already exists in this process";
  ::unsetenv("VARNIX_OPENCL_DEVICE");

  // Setting both a D3D11 device and an OpenGL device context is refused before any device is
  // chosen.
  OpenClInitializationOptions both;
  both.d3d11_device = FakeHostHandle();
  both.gl_device_context = FakeHostHandle();
  EXPECT_EQ(ErrorOf([&] { devicore.Initialize(both); }),
            "[FATAL] Devicore: D3D11 sharing and OpenGL sharing are mutually exclusive.");
  EXPECT_TRUE(devicore.InitializationAttempted());
  // Initialize throws without storing its message; only TryInitialize records the last error, as
  // the later check shows.
  EXPECT_EQ(devicore.LastInitializationError(), "");  // Initialize itself records nothing

  // With the variable unset, only the automatic choice runs, and the CPU-only platform has no GPU.
  // The listing names the pthread device and shows nothing as unusable.
  const std::string gpu_error = ErrorOf([&] { devicore.Initialize({}); });
  EXPECT_THAT(gpu_error,
              StartsWith("[FATAL] Devicore: no usable OpenCL GPU device was found. Available devices:\n  - "));
  EXPECT_THAT(gpu_error, HasSubstr("pthread"));
  EXPECT_THAT(gpu_error, ::testing::Not(HasSubstr("(unusable)")));

  // TryInitialize turns the same failure into false and keeps the message, which must equal what
  // Initialize threw.
  EXPECT_FALSE(devicore.TryInitialize({}));
  EXPECT_EQ(devicore.LastInitializationError(), gpu_error);
  EXPECT_FALSE(devicore.IsInitialized());
  EXPECT_EQ(devicore.Context(), nullptr);
  EXPECT_EQ(devicore.Queue(), nullptr);
  EXPECT_EQ(ErrorOf([&] { devicore.Capabilities(); }),
            "[FATAL] Devicore: capabilities requested before initialization.");
  EXPECT_EQ(ErrorOf([&] { devicore.ScopeQueue(); }), "[FATAL] Devicore: ScopeQueue requires an initialized context.");
  EXPECT_EQ(ErrorOf([&] { devicore.InstallProfilingQueueOverride(); }),
            "[FATAL] Devicore: InstallProfilingQueueOverride requires an initialized context.");

  ::setenv("VARNIX_OPENCL_DEVICE", "PTHREAD", 1);
  // Requesting the device by name, in any case, succeeds after the earlier failures, and success
  // clears the recorded error.
  EXPECT_TRUE(devicore.TryInitialize({}));
  EXPECT_TRUE(devicore.IsInitialized());
  EXPECT_EQ(devicore.LastInitializationError(), "");
  ::setenv("VARNIX_OPENCL_DEVICE", "pthread", 1);
}

class DevicoreTest : public ::testing::Test {
 protected:
  // Initialize with default options can only succeed on this CPU-only platform if
  // VARNIX_OPENCL_DEVICE names a device, as the test above leaves it.
  static void SetUpTestSuite() { Devicore::Instance().Initialize({}); }
  Devicore& devicore_ = Devicore::Instance();
};

TEST_F(DevicoreTest, ChosenDeviceIsThePoclCpuWithItsCapabilities) {
  const OpenClDeviceCapabilities& caps = devicore_.Capabilities();
  EXPECT_THAT(caps.name, HasSubstr("pthread"));
  EXPECT_TRUE(caps.device_type & CL_DEVICE_TYPE_CPU);
  EXPECT_TRUE(caps.available);
  EXPECT_TRUE(caps.compiler_available);
  EXPECT_GT(caps.max_compute_units, 0u);
  EXPECT_GT(caps.global_mem_size, 0u);
  EXPECT_GE(caps.max_work_item_dimensions, 3u);
  EXPECT_GT(caps.max_work_item_sizes[2], 0u);
  EXPECT_FALSE(caps.driver_version.empty());
  // The name is stored without the terminator that OpenCL string queries include.
  EXPECT_EQ(caps.name.find('\0'), std::string::npos);
  EXPECT_TRUE(caps.SupportsExtension("cl_khr_icd") || !caps.extensions.empty());
  EXPECT_NE(devicore_.Platform(), nullptr);
  EXPECT_NE(devicore_.Device(), nullptr);
  EXPECT_FALSE(devicore_.GLSharingEnabled());
  EXPECT_FALSE(devicore_.D3D11SharingEnabled());
  // The record is the one of the device in use.
  size_t size = 0;
  ASSERT_EQ(clGetDeviceInfo(devicore_.Device(), CL_DEVICE_NAME, 0, nullptr, &size), CL_SUCCESS);
  // The size query counts the terminating NUL, hence the +1 when comparing with the stored name.
  EXPECT_EQ(caps.name.size() + 1, size);
}

TEST_F(DevicoreTest, SecondInitializeKeepsTheContextOrRefusesNewSharing) {
  cl_context context = devicore_.Context();
  OpenClInitializationOptions renamed;
  renamed.preferred_device = "no such device";
  // Once initialised, a different preferred device is accepted and ignored rather than rejected.
  EXPECT_NO_THROW(devicore_.Initialize(renamed));
  OpenClInitializationOptions gl;
  gl.gl_context = FakeHostHandle();
  // Asking for sharing after the context was created without it cannot be met, so it throws, and
  // the context is left as it was.
  EXPECT_EQ(ErrorOf([&] { devicore_.Initialize(gl); }),
            "[FATAL] Devicore: OpenCL was already initialized without OpenGL sharing.");
  OpenClInitializationOptions d3d;
  d3d.d3d11_device = FakeHostHandle();
  EXPECT_EQ(ErrorOf([&] { devicore_.Initialize(d3d); }),
            "[FATAL] Devicore: OpenCL was already initialized without D3D11 sharing.");
  EXPECT_EQ(devicore_.Context(), context);
  EXPECT_TRUE(devicore_.IsInitialized());
}

TEST_F(DevicoreTest, ThreadQueueScopesApplyToTheirThreadAndNest) {
  cl_command_queue product = devicore_.ProductQueue();
  cl_command_queue scope_queue = devicore_.ScopeQueue();
  ASSERT_NE(product, nullptr);
  ASSERT_NE(scope_queue, nullptr);
  EXPECT_NE(product, scope_queue);
  EXPECT_EQ(devicore_.Queue(), product);
  {
    OpenClThreadQueueScope outer = devicore_.EnterThreadQueueScope(scope_queue);
    EXPECT_EQ(devicore_.Queue(), scope_queue);
    cl_command_queue seen_elsewhere = nullptr;
    // Scopes are per thread: a fresh thread still sees the product queue while this thread's scope
    // is active.
    std::thread([&] { seen_elsewhere = devicore_.Queue(); }).join();
    EXPECT_EQ(seen_elsewhere, product);
    {
      OpenClThreadQueueScope inner = devicore_.EnterThreadQueueScope(product);
      EXPECT_EQ(devicore_.Queue(), product);
      // The move hands the saved queue to `moved`, which restores it when the block ends.
      OpenClThreadQueueScope moved = std::move(inner);  // the moved-from scope restores nothing
      EXPECT_EQ(devicore_.Queue(), product);
    }
    EXPECT_EQ(devicore_.Queue(), scope_queue);
  }
  EXPECT_EQ(devicore_.Queue(), product);
  try {
    devicore_.EnterThreadQueueScope(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Devicore::EnterThreadQueueScope: queue must not be null.");
  }
}

TEST_F(DevicoreTest, MoveAssignmentRestoresTheTargetFirst) {
  cl_command_queue product = devicore_.ProductQueue();
  cl_command_queue scope_queue = devicore_.ScopeQueue();
  cl_int status = CL_SUCCESS;
  cl_command_queue extra = clCreateCommandQueue(devicore_.Context(), devicore_.Device(), 0, &status);
  ASSERT_EQ(status, CL_SUCCESS);
  {
    OpenClThreadQueueScope outer = devicore_.EnterThreadQueueScope(scope_queue);
    {
      // `inner` first saves scope_queue; the new scope made for the assignment saves `extra`.
      OpenClThreadQueueScope inner = devicore_.EnterThreadQueueScope(extra);
      // The new scope saves `extra`; the assignment then puts back what `inner` saved.
      inner = devicore_.EnterThreadQueueScope(product);
      // The assignment first closes `inner`, putting scope_queue back, then takes over the new
      // scope and its saved `extra`.
      EXPECT_EQ(devicore_.Queue(), scope_queue);
      OpenClThreadQueueScope moved(std::move(inner));
      EXPECT_EQ(devicore_.Queue(), scope_queue);
    }
    // Leaving the block destroys `moved`, which restores `extra`; the moved-from `inner` does
    // nothing.
    EXPECT_EQ(devicore_.Queue(), extra);
  }
  EXPECT_EQ(devicore_.Queue(), product);
  // Released only after every scope that could restore it has closed.
  clReleaseCommandQueue(extra);
}

TEST_F(DevicoreTest, ProfilingQueueOverride) {
  cl_command_queue product = devicore_.ProductQueue();
  EXPECT_FALSE(devicore_.ProfilingQueueInstalled());
  devicore_.InstallProfilingQueueOverride();
  // The override uses a separate queue created with CL_QUEUE_PROFILING_ENABLE and leaves
  // ProductQueue unchanged.
  cl_command_queue profiling = devicore_.Queue();
  EXPECT_NE(profiling, product);
  EXPECT_TRUE(devicore_.ProfilingQueueInstalled());
  EXPECT_EQ(devicore_.ProductQueue(), product);
  cl_command_queue_properties properties = 0;
  ASSERT_EQ(clGetCommandQueueInfo(profiling, CL_QUEUE_PROPERTIES, sizeof(properties), &properties, nullptr),
            CL_SUCCESS);
  EXPECT_TRUE(properties & CL_QUEUE_PROFILING_ENABLE);

  devicore_.ClearQueueOverride();
  EXPECT_FALSE(devicore_.ProfilingQueueInstalled());
  // Clearing the override keeps the profiling queue alive, so installing again reuses the same
  // queue instead of creating another.
  EXPECT_TRUE(devicore_.HasProfilingQueue());
  EXPECT_EQ(devicore_.Queue(), product);
  devicore_.InstallProfilingQueueOverride();
  EXPECT_EQ(devicore_.Queue(), profiling);  // the same queue again
  {
    OpenClThreadQueueScope scope = devicore_.EnterThreadQueueScope(product);
    // The thread scope is checked before the override, so scoped code keeps its own queue even
    // while profiling is installed.
    EXPECT_EQ(devicore_.Queue(), product);  // a thread queue wins over the override
  }
  EXPECT_EQ(devicore_.Queue(), profiling);
  devicore_.ClearQueueOverride();
}

// The fixture has already initialised the context, so the four threads exercise concurrent repeat
// calls, each of which must return the one existing context.
TEST_F(DevicoreTest, ConcurrentFirstUsesSeeOneContext) {
  std::vector<cl_context> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      Devicore::Instance().Initialize({});
      seen[i] = Devicore::Instance().Context();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (cl_context context : seen) EXPECT_EQ(context, devicore_.Context());
}

}  // namespace
}  // namespace varnix
