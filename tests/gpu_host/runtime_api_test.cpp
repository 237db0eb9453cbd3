// The host runtime's API: allocation registry checks, copies and memsets, streams, events, errors,
// device properties, allocation-failure injection and worker counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu_host/device_array.h"
#include "gpu_host/host_runtime.h"
#include "gpu_host/test_kernels.h"

namespace varnix::gpu_host_test {
namespace {

// The three registry counters are snapshotted first and only differences are checked, so
// allocations that other tests in the same process leave live do not affect the result.
TEST(Allocation, RegistryKnowsExactAllocationsAndRefusesBadFrees) {
  const std::size_t live = gpu_host::LiveAllocationCount();
  const std::size_t bytes = gpu_host::LiveAllocationBytes();
  const std::size_t made = gpu_host::TotalAllocationCount();
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 1000), cudaSuccess);
  EXPECT_EQ(gpu_host::TotalAllocationCount(), made + 1);
  // Device allocations must start on a 256-byte boundary; for example, an address ending in 0x100
  // passes and one ending in 0x104 fails.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(device) % 256, 0u);
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live + 1);
  EXPECT_EQ(gpu_host::LiveAllocationBytes(), bytes + 1000);

  // A free must name the exact start of an allocation, so an interior pointer (start + 4) is
  // refused; handing a device pointer to cudaFreeHost is refused as well.
  EXPECT_EQ(cudaFree(static_cast<char*>(device) + 4), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeHost(device), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
  // The first free removed the pointer from the registry, so a second free is refused, while
  // freeing null succeeds and does nothing.
  EXPECT_EQ(cudaFree(device), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live);
  EXPECT_EQ(gpu_host::TotalAllocationCount(), made + 1) << "frees and refused frees are not allocations";
  // Each refused free set the last error, and cudaGetLastError returns the latest of them.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

  // The out pointer starts non-null so the test can see that a zero-byte request actively writes
  // null rather than leaving the pointer untouched.
  int sentinel = 0;
  void* empty = &sentinel;
  EXPECT_EQ(cudaMalloc(&empty, 0), cudaSuccess);
  EXPECT_EQ(empty, nullptr);
}

// FailNextAllocations(2) arms two failures, consumed in order by cudaMalloc and then
// cudaMallocPitch; the third request succeeds, which shows the count runs down instead of failing
// from then on.
TEST(Allocation, InjectedAndOversizedFailuresReportOutOfMemory) {
  void* first = nullptr;
  void* second = nullptr;
  std::size_t pitch = 0;
  gpu_host::FailNextAllocations(2);
  EXPECT_EQ(cudaMalloc(&first, 64), cudaErrorMemoryAllocation);
  // A failed allocation still writes null to the out pointer.
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(cudaMallocPitch(&second, &pitch, 64, 4), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  ASSERT_EQ(cudaMalloc(&first, 64), cudaSuccess);
  EXPECT_EQ(cudaFree(first), cudaSuccess);

  std::size_t free = 0;
  std::size_t total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  // One byte more than the reported total must fail as out of memory without any injected failure.
  EXPECT_EQ(cudaMalloc(&first, total + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(std::string(cudaGetErrorString(cudaErrorMemoryAllocation)), "out of memory");
}

// One row of the copy table: whether the destination and the source are device memory, the kind
// passed to cudaMemcpy, the byte count, and the status that must come back.
struct CopyCase {
  const char* name;
  bool dst_device;
  bool src_device;
  cudaMemcpyKind kind;
  std::size_t bytes;
  cudaError_t expected;
};

// Each kind is checked against where the pointers really live. The device buffers hold 64 bytes
// and the host buffers 80, so a 65-byte copy overruns only the device side.
TEST(Copies, DirectionsAndBoundsAreChecked) {
  const CopyCase cases[] = {
      {"host to device", true, false, cudaMemcpyHostToDevice, 64, cudaSuccess},
      {"device to host", false, true, cudaMemcpyDeviceToHost, 64, cudaSuccess},
      {"device to device", true, true, cudaMemcpyDeviceToDevice, 64, cudaSuccess},
      {"host to host", false, false, cudaMemcpyHostToHost, 64, cudaSuccess},
      {"inferred", true, false, cudaMemcpyDefault, 64, cudaSuccess},
      {"host to device into host memory", false, false, cudaMemcpyHostToDevice, 64, cudaErrorInvalidValue},
      {"device to host from host memory", false, false, cudaMemcpyDeviceToHost, 64, cudaErrorInvalidValue},
      {"device to device from host memory", true, false, cudaMemcpyDeviceToDevice, 64, cudaErrorInvalidValue},
      {"host to host into device memory", true, false, cudaMemcpyHostToHost, 64, cudaErrorInvalidValue},
      {"past the end of the allocation", true, false, cudaMemcpyHostToDevice, 65, cudaErrorInvalidValue},
      {"unknown kind", true, false, static_cast<cudaMemcpyKind>(7), 64, cudaErrorInvalidMemcpyDirection},
  };
  for (const CopyCase& c : cases) {
    // Fresh buffers for each case: the destinations start at 0 and the sources hold 7, so the
    // first destination byte reads 7 only if the copy actually happened.
    DeviceArray<unsigned char> device_dst(64), device_src(std::vector<unsigned char>(64, 7));
    std::vector<unsigned char> host_dst(80, 0), host_src(80, 7);
    (void)cudaGetLastError();
    void* dst = c.dst_device ? static_cast<void*>(device_dst.get()) : host_dst.data();
    const void* src = c.src_device ? static_cast<const void*>(device_src.get()) : host_src.data();
    // The last error was cleared just before this call, so the check that follows sees only this
    // case's status.
    EXPECT_EQ(cudaMemcpy(dst, src, c.bytes, c.kind), c.expected) << c.name;
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.name;
    const std::vector<unsigned char> copied = c.dst_device ? device_dst.Download() : host_dst;
    // A refused copy must write nothing; the destination keeps 0 instead of the source's 7.
    EXPECT_EQ(copied[0], c.expected == cudaSuccess ? 7 : 0) << c.name;
  }
}

// A row is 7 floats, 28 bytes; the pitch must be at least that and a multiple of 256, so each row
// gets at least 256 bytes.
TEST(Copies, PitchedCopiesMoveRowsAndLeavePaddingAlone) {
  constexpr std::size_t kWidth = 7 * sizeof(float);
  constexpr std::size_t kHeight = 5;
  float* device = nullptr;
  std::size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&device, &pitch, kWidth, kHeight), cudaSuccess);
  EXPECT_GE(pitch, kWidth);
  EXPECT_EQ(pitch % 256, 0u);
  // Zeroing the full pitch, padding included, gives a known background before any rows are copied
  // in.
  ASSERT_EQ(cudaMemset2D(device, pitch, 0, pitch, kHeight), cudaSuccess);

  std::vector<float> packed(7 * kHeight);
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<float>(i) + 0.5f;
  // The host source is packed (its pitch equals the 28-byte width), so row y starts at packed[y *
  // 7].
  ASSERT_EQ(cudaMemcpy2D(device, pitch, packed.data(), kWidth, kWidth, kHeight, cudaMemcpyHostToDevice), cudaSuccess);

  // A host pitch of 9 floats leaves two padding floats per row, prefilled with -1. Row 0 must come
  // back as 0.5 through 6.5 in back[0..6], with back[7] and back[8] still -1, which shows that
  // only width bytes are written per row.
  constexpr std::size_t kHostPitch = 9 * sizeof(float);
  std::vector<float> back(9 * kHeight, -1.0f);
  // The results are read immediately after this call, so the test expects the default-stream async
  // copy to be finished when it returns.
  ASSERT_EQ(cudaMemcpy2DAsync(back.data(), kHostPitch, device, pitch, kWidth, kHeight, cudaMemcpyDeviceToHost),
            cudaSuccess);
  for (std::size_t y = 0; y < kHeight; ++y) {
    for (std::size_t x = 0; x < 9; ++x) {
      EXPECT_EQ(back[y * 9 + x], x < 7 ? packed[y * 7 + x] : -1.0f) << y << "," << x;
    }
  }

  // A copy width larger than the destination pitch gives the dedicated pitch error, not a generic
  // invalid value.
  EXPECT_EQ(cudaMemcpy2D(device, pitch, packed.data(), kWidth, pitch + 1, 1, cudaMemcpyHostToDevice),
            cudaErrorInvalidPitchValue);
  // One row more than was allocated overruns the allocation.
  EXPECT_EQ(cudaMemcpy2D(device, pitch, packed.data(), kWidth, kWidth, kHeight + 1, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  // A host destination paired with a HostToDevice kind is the wrong direction.
  EXPECT_EQ(cudaMemcpy2D(back.data(), kHostPitch, device, pitch, kWidth, kHeight, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
}

TEST(Memset, FillsDeviceMemoryOnlyAndLeavesRowPaddingAlone) {
  DeviceArray<unsigned char> device(4 * 16);
  // Pitch 16, width 10, 4 rows: bytes 0-9 of each 16-byte row are filled. For example, index 25
  // (row 1, column 9) holds 0xab and index 26 (column 10) stays 0.
  ASSERT_EQ(cudaMemset2DAsync(device.get(), 16, 0xab, 10, 4), cudaSuccess);
  const auto values = device.Download();
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], i % 16 < 10 ? 0xab : 0) << i;
  std::vector<unsigned char> host(16);
  // Memset accepts only device memory, refuses a length past the 64-byte allocation, and refuses a
  // 2D fill whose width of 10 exceeds its pitch of 8.
  EXPECT_EQ(cudaMemset(host.data(), 1, host.size()), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(device.get(), 1, 65), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset2D(device.get(), 8, 0, 10, 2), cudaErrorInvalidValue);
}

// After the stream is destroyed, its handle is rejected by synchronize, by work enqueued on it,
// and by a second destroy. cudaStreamPerThread works without ever being created.
TEST(Streams, DestroyedStreamsAreInvalidHandles) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  DeviceArray<int> device(4);
  const std::vector<int> host = {1, 2, 3, 4};
  EXPECT_EQ(cudaMemcpyAsync(device.get(), host.data(), 16, cudaMemcpyHostToDevice, stream), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(device.Download(), host);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemsetAsync(device.get(), 0, 16, stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
}

// A 30 ms sleep between the two records must measure at least 29 ms, leaving 1 ms for rounding;
// 5000 ms is only a loose bound for slow machines.
TEST(Events, ElapsedTimeIsWallTimeBetweenRecords) {
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
  cudaEvent_t untimed = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  float ms = 0.0f;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);  // never recorded
  ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(cudaEventRecord(stop, nullptr), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GE(ms, 29.0f);
  EXPECT_LT(ms, 5000.0f);
  ASSERT_EQ(cudaEventRecord(untimed), cudaSuccess);
  // An event created with cudaEventDisableTiming can be recorded but not used for timing, and once
  // destroyed it rejects further records.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, untimed), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventDestroy(untimed), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(untimed), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
}

// The last error is kept per host thread, so a new thread peeks and sees success while the main
// thread still has an error pending. Peek leaves the error in place and only Get clears it, which
// is why the second Get returns success.
TEST(Errors, LastErrorIsPerThreadAndClearedOnlyByGet) {
  void* pointer = nullptr;
  // A zero-byte allocation sets no error, so the pending error comes from the bogus free alone.
  EXPECT_EQ(cudaMalloc(&pointer, 0), cudaSuccess);
  EXPECT_EQ(cudaFree(reinterpret_cast<void*>(0x1000)), cudaErrorInvalidValue);
  std::thread([] { EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess); }).join();
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidResourceHandle), "cudaErrorInvalidResourceHandle");
}

// One device named "host" is reported, with a multiprocessor count equal to the worker count.
// Device index 1 is refused both by the property query and by cudaSetDevice.
TEST(Device, PropertiesNameTheHostDevice) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_STREQ(prop.name, "host");
  EXPECT_EQ(prop.warpSize, 32);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_EQ(prop.multiProcessorCount, static_cast<int>(gpu_host::WorkerCount()));
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
  int optin = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0), cudaSuccess);
  // The attribute query and the property struct must agree on the opt-in shared memory size.
  EXPECT_EQ(static_cast<std::size_t>(optin), prop.sharedMemPerBlockOptin);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
}

// Fills blocks*threads inputs with a deterministic scrambled pattern, so any element that lands in
// the wrong thread shows up as a mismatch. It then runs the staging kernel and returns the
// downloaded output. A launch failure is only EXPECTed, so the output is returned even then.
std::vector<int> RunStaging(int blocks, int threads) {
  std::vector<int> in(static_cast<std::size_t>(blocks) * threads);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i * 7919 % 1013);
  DeviceArray<int> device_in(in), device_out(in.size());
  EXPECT_EQ(LaunchSharedStaging(device_in.get(), device_out.get(), blocks, threads), cudaSuccess);
  return device_out.Download();
}

// The single-worker run is the baseline, and 2 and 3 workers must reproduce it exactly.
// SetWorkerCount(0) then puts back the starting count.
TEST(Workers, CountIsSettableAndResultsDoNotDependOnIt) {
  EXPECT_EQ(gpu_host::WorkerCount(), 2u);  // VARNIX_GPU_HOST_WORKERS in the test environment
  gpu_host::SetWorkerCount(1);
  const std::vector<int> single = RunStaging(40, 96);
  for (unsigned workers : {2u, 3u}) {
    gpu_host::SetWorkerCount(workers);
    EXPECT_EQ(gpu_host::WorkerCount(), workers);
    EXPECT_EQ(RunStaging(40, 96), single) << workers << " workers";
  }
  gpu_host::SetWorkerCount(0);
  EXPECT_EQ(gpu_host::WorkerCount(), 2u);
}

// Four host threads each launch five times at once on the shared pool. Each thread writes only its
// own slot in results, so no lock is needed, and every final result must equal the single-threaded
// one.
TEST(Workers, LaunchesFromSeveralHostThreadsShareThePool) {
  const std::vector<int> expected = RunStaging(30, 64);
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      for (int repeat = 0; repeat < 5; ++repeat) results[i] = RunStaging(30, 64);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace varnix::gpu_host_test
