// Launch configurations CUDA refuses give CUDA's errors, and the launch error is consumed as by
// cudaGetLastError.
#include <gtest/gtest.h>

#include "gpu_host/device_array.h"
#include "gpu_host/launch_probe.h"

namespace varnix::gpu_host_test {
namespace {

// One launch geometry and dynamic shared size, with the error the launch must return.
struct LaunchCase {
  const char* name;
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes;
  cudaError_t expected;
};

TEST(LaunchConfiguration, InvalidConfigurationsAreRefusedWithCudaErrors) {
  // Limits checked: 1024 threads per block in total, block z at most 64, no zero dimension, grid y
  // at most 65535 and 48 KiB of dynamic shared memory; 32x32x2 is 2048 threads although each
  // dimension fits, and too much shared memory gives cudaErrorInvalidValue, not
  // cudaErrorInvalidConfiguration.
  const LaunchCase cases[] = {
      {"valid", dim3(3, 2), dim3(32, 4), 0, cudaSuccess},
      {"largest block", dim3(1), dim3(1024), 0, cudaSuccess},
      {"block over 1024 threads", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {"block of 2048 threads", dim3(1), dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration},
      {"block z over 64", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {"empty block", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
      {"empty grid", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"grid y over 65535", dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"shared memory at the limit", dim3(1), dim3(32), 48 * 1024, cudaSuccess},
      {"shared memory over the limit", dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
  };
  for (const LaunchCase& c : cases) {
    DeviceArray<int> counter(1);
    EXPECT_EQ(LaunchProbe(c.grid, c.block, c.shared_bytes, nullptr, counter.get()), c.expected) << c.name;
    // The error was returned by LaunchProbe, so the last error must already be clear.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name << ": the launch consumes its error";
    // For the valid case, 3*2 blocks of 32*4 threads give 768 increments; a refused launch must
    // run no thread, leaving the counter at 0.
    const int threads = static_cast<int>(c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z);
    EXPECT_EQ(counter.Download()[0], c.expected == cudaSuccess ? threads : 0) << c.name;
  }
}

TEST(LaunchConfiguration, ErrorsOfEarlierCallsAreNotBlamedOnTheLaunch) {
  // cudaFree of a pointer cudaMalloc never returned fails; the next launch must still report
  // success.
  EXPECT_EQ(cudaFree(reinterpret_cast<void*>(0x1000)), cudaErrorInvalidValue);
  DeviceArray<int> counter(1);
  EXPECT_EQ(LaunchProbe(dim3(2), dim3(3), 0, nullptr, counter.get()), cudaSuccess);
  // 2 blocks of 3 threads give 6 increments.
  EXPECT_EQ(counter.Download()[0], 6);
}

TEST(LaunchConfiguration, UnknownStreamIsAnInvalidHandle) {
  // Created and destroyed at once, so the launch gets a handle that no longer names a stream.
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  DeviceArray<int> counter(1);
  EXPECT_EQ(LaunchProbe(dim3(1), dim3(1), 0, stream, counter.get()), cudaErrorInvalidResourceHandle);
}

TEST(LaunchConfiguration, DynamicSharedLimitFollowsTheFunctionAttribute) {
  cudaFuncAttributes attributes{};
  ASSERT_EQ(ProbeAttributes(&attributes), cudaSuccess);
  // Defaults: 1024 threads per block and 48 KiB of dynamic shared memory.
  EXPECT_EQ(attributes.maxThreadsPerBlock, 1024);
  EXPECT_EQ(attributes.maxDynamicSharedSizeBytes, 48 * 1024);

  // Raising the attribute to 64 KiB moves the launch limit with it; a 1 MiB request is refused and
  // leaves cudaErrorInvalidValue as the last error.
  ASSERT_EQ(SetProbeDynamicSharedLimit(64 * 1024), cudaSuccess);
  ASSERT_EQ(ProbeAttributes(&attributes), cudaSuccess);
  EXPECT_EQ(attributes.maxDynamicSharedSizeBytes, 64 * 1024);
  DeviceArray<int> counter(1);
  EXPECT_EQ(LaunchProbe(dim3(1), dim3(1), 64 * 1024, nullptr, counter.get()), cudaSuccess);
  EXPECT_EQ(LaunchProbe(dim3(1), dim3(1), 64 * 1024 + 1, nullptr, counter.get()), cudaErrorInvalidValue);
  EXPECT_EQ(SetProbeDynamicSharedLimit(1 << 20), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // Restores the default, since the attribute belongs to the probe function and later tests would
  // otherwise see 64 KiB.
  ASSERT_EQ(SetProbeDynamicSharedLimit(48 * 1024), cudaSuccess);
}

}  // namespace
}  // namespace varnix::gpu_host_test
