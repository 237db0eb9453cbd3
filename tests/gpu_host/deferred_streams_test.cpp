// The deferred stream mode: work runs later, in stream order, on stream threads; events, stream waits,
// the legacy default stream's implicit ordering and CUDA's host synchronisation of copies hold; and a
// buffer freed while queued work uses it is caught.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu_host/device_array.h"
#include "gpu_host/host_runtime.h"
#include "gpu_host/sanitizers.h"
#include "gpu_host/test_kernels.h"

namespace varnix::gpu_host_test {
namespace {

class DeferredStreams : public ::testing::Test {
 protected:
  void SetUp() override { gpu_host::SetStreamMode(gpu_host::StreamMode::Deferred); }
  void TearDown() override { gpu_host::SetStreamMode(gpu_host::StreamMode::Immediate); }
};

// Host functions that append their number to a log shared with the test.
struct Step {
  std::vector<int>* log;
  int number;
  int sleep_ms = 0;
};
void RecordStep(void* raw) {
  const auto* step = static_cast<const Step*>(raw);
  if (step->sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step->sleep_ms));
  step->log->push_back(step->number);
}

TEST_F(DeferredStreams, WorkWaitsForTheHostAndRunsInStreamOrder) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  std::vector<float> host = {1.0f, 2.0f, 3.0f, 4.0f};
  DeviceArray<float> a(host);
  DeviceArray<float> b(4);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  // a -> b (x2), then b -> a (x10): only stream order gives 20, 40, 60, 80.
  ASSERT_EQ(cudaStreamQuery(stream), cudaSuccess);
  ASSERT_EQ(LaunchScale(a.get(), b.get(), 4, 2.0f, stream), cudaSuccess);
  ASSERT_EQ(LaunchScale(b.get(), a.get(), 4, 10.0f, stream), cudaSuccess);
  std::vector<float> peek(4);
  std::memcpy(peek.data(), a.get(), sizeof(float) * 4);  // device memory is host memory here
  EXPECT_EQ(peek, host) << "queued work ran before the host synchronised";
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(a.Download(), (std::vector<float>{20.0f, 40.0f, 60.0f, 80.0f}));
  EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(DeferredStreams, EventsOrderStreamsAndTimeTheWork) {
  cudaStream_t producer = nullptr;
  cudaStream_t consumer = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&consumer, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t start = nullptr;
  cudaEvent_t produced = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&produced), cudaSuccess);

  std::vector<int> log;
  Step slow{&log, 1, 40};
  Step after{&log, 2};
  ASSERT_EQ(cudaEventRecord(start, producer), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(producer, RecordStep, &slow), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(produced, producer), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(consumer, produced, 0), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(consumer, RecordStep, &after), cudaSuccess);

  float ms = 0.0f;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, produced), cudaErrorNotReady);
  ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_EQ(cudaEventQuery(produced), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, produced), cudaSuccess);
  EXPECT_GE(ms, 39.0f);

  EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(produced), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(producer), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(consumer), cudaSuccess);
}

TEST_F(DeferredStreams, LegacyDefaultStreamOrdersAgainstBlockingStreams) {
  cudaStream_t blocking = nullptr;
  ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
  std::vector<int> log;
  Step first{&log, 1, 30};
  Step second{&log, 2};
  Step third{&log, 3};
  // blocking stream, then the default stream, then the blocking stream again: each waits for the one
  // before although the first sleeps.
  ASSERT_EQ(cudaLaunchHostFunc(blocking, RecordStep, &first), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(nullptr, RecordStep, &second), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(blocking, RecordStep, &third), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(blocking), cudaSuccess);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(cudaStreamDestroy(blocking), cudaSuccess);
}

TEST_F(DeferredStreams, CopiesSynchroniseWithTheHostAsCudaDefines) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  DeviceArray<int> device(4);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  // Pageable sources are staged at the call: changing them afterwards changes nothing.
  std::vector<int> pageable = {1, 2, 3, 4};
  ASSERT_EQ(cudaMemcpyAsync(device.get(), pageable.data(), 16, cudaMemcpyHostToDevice, stream), cudaSuccess);
  pageable.assign(4, -1);
  // A pageable destination is written before the call returns.
  std::vector<int> back(4, 0);
  ASSERT_EQ(cudaMemcpyAsync(back.data(), device.get(), 16, cudaMemcpyDeviceToHost, stream), cudaSuccess);
  EXPECT_EQ(back, (std::vector<int>{1, 2, 3, 4}));

  // Pinned sources are read when the copy runs.
  int* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 16), cudaSuccess);
  for (int i = 0; i < 4; ++i) pinned[i] = 10 + i;
  ASSERT_EQ(cudaMemcpyAsync(device.get(), pinned, 16, cudaMemcpyHostToDevice, stream), cudaSuccess);
  for (int i = 0; i < 4; ++i) pinned[i] = 20 + i;
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(device.Download(), (std::vector<int>{20, 21, 22, 23}));
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(DeferredStreams, DestroyedStreamStillRunsItsWorkAndModeSwitchDrains) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  std::vector<int> log;
  Step only{&log, 7, 20};
  ASSERT_EQ(cudaLaunchHostFunc(stream, RecordStep, &only), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  gpu_host::SetStreamMode(gpu_host::StreamMode::Immediate);
  EXPECT_EQ(log, (std::vector<int>{7}));
}

#if defined(VARNIX_GPU_HOST_ASAN)
TEST(DeferredStreamsDeathTest, FreeingMemoryThatQueuedWorkUsesIsCaught) {
  EXPECT_DEATH(
      {
        gpu_host::SetStreamMode(gpu_host::StreamMode::Deferred);
        cudaStream_t stream = nullptr;
        cudaStreamCreate(&stream);
        void* device = nullptr;
        cudaMalloc(&device, 256);
        cudaMemsetAsync(device, 0, 256, stream);
        cudaFree(device);  // does not wait for the stream
        cudaStreamSynchronize(stream);
      },
      "heap-use-after-free");
}
#endif

}  // namespace
}  // namespace varnix::gpu_host_test
