/*
 * Tests the DeviceTensor descriptor: contiguous construction, its contiguity rule and element
 * counts. It also tests DeviceBuffer ownership, uploads and allocation failures, UploadToDevice
 * and UploadTo from safetensors tensors, the launch helpers ChooseGridSize, ResolveStream and
 * CheckCuda, and WorkspacePool. Tests that touch device memory use DeviceMemoryTest, which records
 * gpu_host's live allocation count at setup and fails on any difference at teardown. Failures are
 * injected through gpu_host::FailNextAllocations, and expected error strings are built from
 * cudaGetErrorString so they match whatever the runtime reports.
 */
#include "include/gpu/device_tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "gpu_host/host_control.h"

namespace varnix::cuda::nn {
namespace {

using varnix::nn::SafetensorsDType;
using varnix::nn::SafetensorsTensor;

using varnix::test::ErrorOf;

// Expected text for an allocation failure: the caller's label, a colon and the CUDA runtime's own
// message for cudaErrorMemoryAllocation.
std::string OutOfMemory(const char* label) {
  return std::string(label) + ": " + cudaGetErrorString(cudaErrorMemoryAllocation);
}

// Copies the whole buffer back with a blocking cudaMemcpy. EXPECT is used because a fatal
// assertion cannot sit in a function that returns a value.
std::vector<float> Download(const DeviceBuffer<float>& buffer) {
  std::vector<float> host(buffer.size());
  EXPECT_EQ(cudaMemcpy(host.data(), buffer.get(), buffer.bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

// Every tensor gets the same name, which the expected error messages below quote. The dtype is
// left at its default, which the upload functions accept.
SafetensorsTensor Tensor(std::vector<int64_t> shape, std::vector<float> data) {
  SafetensorsTensor t;
  t.name = "head.weight";
  t.shape = std::move(shape);
  t.data = std::move(data);
  return t;
}

// Device memory must come back to where each test started.
class DeviceMemoryTest : public ::testing::Test {
 protected:
  // Snapshot taken per test, so tests may run in any order and still compare against their own
  // starting count.
  void SetUp() override { live_at_start_ = gpu_host::LiveAllocationCount(); }
  void TearDown() override {
    // Clears any injected failures left pending so they cannot leak into the next test, then
    // checks that every allocation made during the test was released.
    gpu_host::FailNextAllocations(0);
    EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_) << "device memory leaked";
  }
  size_t live_at_start_ = 0;
};

TEST(DeviceTensorTest, ContiguousBuildsRowMajorStridesAndZeroesUnusedEntries) {
  // A made-up address is fine because Contiguous only records the pointer and never dereferences
  // it.
  float* p = reinterpret_cast<float*>(uintptr_t{0x1000});
  const DeviceTensor t = DeviceTensor::Contiguous(p, {2, 3, 4});
  EXPECT_EQ(t.data, p);
  EXPECT_EQ(t.rank, 3);
  // Shape and strides are fixed arrays of 8. Strides are row-major products of the later extents,
  // 3*4 = 12, 4 and 1, and unused entries are zeroed.
  EXPECT_EQ(std::vector<int64_t>(t.shape, t.shape + 8), (std::vector<int64_t>{2, 3, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<int64_t>(t.strides, t.strides + 8), (std::vector<int64_t>{12, 4, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(t.Numel(), 24);
  EXPECT_TRUE(t.IsContiguous());

  // Rank 0 counts as zero elements, not one, yet still reports contiguous.
  const DeviceTensor scalar = DeviceTensor::Contiguous(p, {});
  EXPECT_EQ(scalar.rank, 0);
  EXPECT_EQ(scalar.Numel(), 0);
  EXPECT_TRUE(scalar.IsContiguous());

  const int64_t extents[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  // Ranks outside 0 to 8 are rejected, including int's minimum, while rank 8 with nine extents
  // available uses only the first eight.
  for (const int rank : {-1, 9, std::numeric_limits<int>::min()}) {
    EXPECT_EQ(ErrorOf([&] { DeviceTensor::Contiguous(p, extents, rank); }), "DeviceTensor: rank out of range") << rank;
  }
  EXPECT_EQ(DeviceTensor::Contiguous(p, extents, 8).Numel(), 1);

  // A default-constructed tensor is fully zeroed, with null data and rank 0.
  const DeviceTensor unbound;
  EXPECT_EQ(unbound.data, nullptr);
  EXPECT_EQ(unbound.rank, 0);
  EXPECT_EQ(std::vector<int64_t>(unbound.shape, unbound.shape + 8), std::vector<int64_t>(8, 0));
  EXPECT_EQ(std::vector<int64_t>(unbound.strides, unbound.strides + 8), std::vector<int64_t>(8, 0));
}

// The rule these cases pin down: extents of 1 are ignored whatever their stride. An empty
// dimension ends the check as contiguous, but only if every dimension inside it already matched,
// as the last case shows. Transposed, padded or strided inner layouts are not contiguous.
TEST(DeviceTensorTest, ContiguityIgnoresUnitExtentsAndEndsAtAnEmptyDimension) {
  const struct {
    const char* label;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    bool contiguous;
  } cases[] = {
      {"dense", {2, 3, 4}, {12, 4, 1}, true},
      {"batch of one, any stride", {1, 3, 4, 5}, {7777, 20, 5, 1}, true},
      {"unit extent in the middle", {2, 1, 5}, {5, 99, 1}, true},
      {"empty dimension, garbage before it", {2, 3, 0, 5}, {-4, 123, 9, 1}, true},
      {"transposed", {2, 3}, {1, 2}, false},
      {"padded rows", {2, 3}, {4, 1}, false},
      {"inner stride 2", {3}, {2}, false},
      {"mismatch before an empty dimension", {0, 3}, {3, 2}, false},
  };
  // Filled by hand because Contiguous would overwrite the strides under test.
  for (const auto& c : cases) {
    DeviceTensor t;
    t.rank = static_cast<int32_t>(c.shape.size());
    for (size_t i = 0; i < c.shape.size(); ++i) {
      t.shape[i] = c.shape[i];
      t.strides[i] = c.strides[i];
    }
    EXPECT_EQ(t.IsContiguous(), c.contiguous) << c.label;
  }
}

TEST(DeviceTensorTest, NumelRefusesNegativeExtents) {
  // A null data pointer is accepted, and a zero extent gives Numel 0.
  DeviceTensor t = DeviceTensor::Contiguous(nullptr, {2, 0, 3});
  EXPECT_EQ(t.Numel(), 0);
  // A negative extent throws even though another extent is zero, so the sign check is not skipped
  // by the zero product.
  t.shape[2] = -3;
  EXPECT_EQ(ErrorOf([&] { t.Numel(); }), "DeviceTensor: negative shape dimension");
  // A negative rank yields zero elements instead of throwing.
  t.rank = -1;
  EXPECT_EQ(t.Numel(), 0);
}

TEST_F(DeviceMemoryTest, BufferUploadsOnNullAndRealStreams) {
  const std::vector<float> values = {1.0F, -2.5F, 3.25F, 0.0F, 1e-30F};
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // Runs once on the null stream and once on a created stream, synchronising the same stream
  // before reading back.
  for (cudaStream_t s : {static_cast<cudaStream_t>(nullptr), stream}) {
    DeviceBuffer<float> buffer(values.size());
    EXPECT_TRUE(buffer.owns());
    EXPECT_EQ(buffer.size(), values.size());
    EXPECT_EQ(buffer.bytes(), values.size() * sizeof(float));
    buffer.Upload(values, s);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(Download(buffer), values);
  }
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(DeviceMemoryTest, UploadChecksSizeBeforeTheHostPointer) {
  // A zero-length buffer makes no device allocation and has a null pointer.
  DeviceBuffer<float> empty(0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_);
  // The size is checked first, so zero elements with a null host pointer is a no-op, while one
  // element reports a size mismatch rather than a null pointer.
  EXPECT_NO_THROW(empty.Upload(nullptr, 0, nullptr));
  EXPECT_EQ(ErrorOf([&] { empty.Upload(nullptr, 1, nullptr); }), "DeviceBuffer::Upload size mismatch");

  DeviceBuffer<float> three(3);
  // With the size right, a null host pointer is the error reported.
  EXPECT_EQ(ErrorOf([&] { three.Upload(nullptr, 3, nullptr); }), "DeviceBuffer::Upload null host pointer");
  EXPECT_EQ(ErrorOf([&] { three.Upload(std::vector<float>(2), nullptr); }), "DeviceBuffer::Upload size mismatch");

  // A destroyed stream handle provokes a real CUDA error, reported with the "DeviceBuffer::Upload:
  // " prefix.
  cudaStream_t gone = nullptr;
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
  EXPECT_EQ(ErrorOf([&] { three.Upload(std::vector<float>(3), gone); }),
            std::string("DeviceBuffer::Upload: ") + cudaGetErrorString(cudaErrorInvalidResourceHandle));
  // Clears the runtime's last-error state so that later CUDA checks in this process do not pick up
  // the deliberate failure.
  static_cast<void>(cudaGetLastError());
}

TEST_F(DeviceMemoryTest, MovesTransferOwnershipAndWrapNeverFrees) {
  DeviceBuffer<float> a(4);
  float* block = a.data();
  // Moving hands over the block and leaves the source empty, still flagged as owning.
  DeviceBuffer<float> b(std::move(a));
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0U);
  EXPECT_TRUE(a.owns());

  DeviceBuffer<float> c(8);
  c = std::move(b);  // frees c's own block first
  EXPECT_EQ(c.data(), block);
  // Only the moved block is live because c's own block was released on assignment.
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_ + 1);
  // Self-move-assignment through an alias must keep the block and its size.
  auto& alias = c;
  c = std::move(alias);
  EXPECT_EQ(c.data(), block);
  EXPECT_EQ(c.size(), 4U);

  {
    // Wrap borrows the block. Moving a wrapped buffer carries the non-owning flag over and resets
    // the source to owning, and leaving the scope frees nothing, as the count afterwards confirms.
    DeviceBuffer<float> wrapped = DeviceBuffer<float>::Wrap(block, 4);
    EXPECT_FALSE(wrapped.owns());
    EXPECT_EQ(wrapped.get(), block);
    DeviceBuffer<float> moved(std::move(wrapped));
    EXPECT_FALSE(moved.owns());
    EXPECT_TRUE(wrapped.owns());
  }
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_ + 1);
  // Reset releases the owned block and brings the count back to the start.
  c.Reset();
  EXPECT_EQ(c.data(), nullptr);
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_);
}

TEST_F(DeviceMemoryTest, FailedAllocationThrowsWithTheCudaText) {
  gpu_host::FailNextAllocations(1);
  // One injected failure makes the constructor throw with its label.
  EXPECT_EQ(ErrorOf([] { DeviceBuffer<float> buffer(16); }), OutOfMemory("DeviceBuffer::cudaMalloc"));
  // Byte sizes that do not fit 64 bits must not wrap to a small allocation.
  for (const uint64_t count : {uint64_t{1} << 62, std::numeric_limits<uint64_t>::max()}) {
    // (1 << 62) floats are 2^64 bytes, which wraps to 0 in 64 bits, and the maximum count wraps
    // likewise. Both must still fail with the out-of-memory text.
    EXPECT_EQ(ErrorOf([&] { DeviceBuffer<float> buffer(count); }), OutOfMemory("DeviceBuffer::cudaMalloc")) << count;
  }
}

TEST_F(DeviceMemoryTest, UploadToDeviceCopiesTheTensor) {
  const SafetensorsTensor t = Tensor({2, 2}, {1, 2, 3, 4});
  // Allocates a new owning buffer sized to the tensor and copies the data into it.
  const DeviceBuffer<float> buffer = UploadToDevice(t, nullptr);
  EXPECT_TRUE(buffer.owns());
  EXPECT_EQ(Download(buffer), t.data);

  // An empty shape with no data has zero elements, so no allocation happens. The live count
  // therefore rises by one only, for the first buffer.
  const DeviceBuffer<float> empty = UploadToDevice(Tensor({}, {}), nullptr);
  EXPECT_EQ(empty.size(), 0U);
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_TRUE(empty.owns());
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_ + 1);
}

TEST_F(DeviceMemoryTest, UploadToDeviceAndUploadToRefuseBadTensors) {
  SafetensorsTensor not_f32 = Tensor({1}, {1});
  // Casting an arbitrary enum value gives a dtype that is not F32.
  not_f32.dtype = static_cast<SafetensorsDType>(7);
  const struct {
    const char* label;
    SafetensorsTensor tensor;
    std::string to_device;
    std::string to_buffer;
  } cases[] = {
      {"dtype", not_f32, "UploadToDevice: only F32 supported", "UploadTo: only F32 supported"},
      {"length", Tensor({2, 2}, {1, 2, 3}),
       "UploadToDevice: tensor 'head.weight' data length does not match shape product",
       "UploadTo: tensor 'head.weight' data length does not match shape product"},
      {"scalar with a value", Tensor({}, {1}),
       "UploadToDevice: tensor 'head.weight' data length does not match shape product",
       "UploadTo: tensor 'head.weight' data length does not match shape product"},
      {"negative dimension", Tensor({-1}, {}), "SafetensorsTensor: negative shape dimension in head.weight",
       "SafetensorsTensor: negative shape dimension in head.weight"},
      {"buffer size", Tensor({3}, {1, 2, 3}), "(no error)",
       "UploadTo: DeviceBuffer size 2 does not match tensor numel 3 for 'head.weight'"},
  };
  // Each bad tensor goes through both functions. The destination of 2 floats lets UploadTo's
  // buffer-size check fire only for tensors valid in every other respect, while UploadToDevice
  // sizes its own buffer and accepts the 3-element case. The negative-dimension message comes from
  // SafetensorsTensor for both functions.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { UploadToDevice(c.tensor, nullptr); }), c.to_device) << c.label;
    DeviceBuffer<float> dst(2);
    EXPECT_EQ(ErrorOf([&] { UploadTo(dst, c.tensor, nullptr); }), c.to_buffer) << c.label;
  }
}

// The buffer created inside UploadToDevice must be freed when the copy throws; the fixture's
// teardown count catches a leak.
TEST_F(DeviceMemoryTest, UploadToDeviceReleasesTheBufferWhenTheCopyFails) {
  cudaStream_t gone = nullptr;
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
  EXPECT_EQ(ErrorOf([&] {
              UploadToDevice(Tensor({2}, {1, 2}), gone);
            }),
            std::string("DeviceBuffer::Upload: ") + cudaGetErrorString(cudaErrorInvalidResourceHandle));
  static_cast<void>(cudaGetLastError());

  // An allocation failure inside UploadToDevice surfaces with the DeviceBuffer label.
  gpu_host::FailNextAllocations(1);
  EXPECT_EQ(ErrorOf([&] { UploadToDevice(Tensor({2}, {1, 2}), nullptr); }), OutOfMemory("DeviceBuffer::cudaMalloc"));
}

TEST_F(DeviceMemoryTest, UploadToFillsAnExistingBuffer) {
  DeviceBuffer<float> dst(3);
  float* block = dst.data();
  // UploadTo writes into the existing block without reallocating, provided shape {3, 1} has as
  // many elements as the buffer holds.
  UploadTo(dst, Tensor({3, 1}, {7, 8, 9}), nullptr);
  EXPECT_EQ(dst.data(), block);
  EXPECT_EQ(Download(dst), (std::vector<float>{7, 8, 9}));
  DeviceBuffer<float> none;
  // A default-constructed buffer accepts a zero-element tensor.
  EXPECT_NO_THROW(UploadTo(none, Tensor({0, 4}, {}), nullptr));
}

// Blocks are ceil(n / threads) capped at 4096, with 0 for non-positive n. For example, 257 at 256
// threads gives 2, and 5000 at 1 thread caps at 4096. The int64 maximum must not overflow on the
// way to the cap.
TEST(LaunchConventionsTest, GridSizeIsCeilingCappedAt4096) {
  const struct {
    int64_t n;
    int threads;
    int blocks;
  } cases[] = {{0, 256, 0},
               {-5, 256, 0},
               {1, 256, 1},
               {256, 256, 1},
               {257, 256, 2},
               {256 * 4096, 256, 4096},
               {256 * 5000, 256, 4096},
               {std::numeric_limits<int64_t>::max(), 256, 4096},
               {5000, 1, 4096},
               {3000, 1, 3000}};
  for (const auto& c : cases) EXPECT_EQ(ChooseGridSize(c.n, c.threads), c.blocks) << c.n << " / " << c.threads;
  // Zero threads per block is refused rather than divided by.
  EXPECT_EQ(ErrorOf([] { ChooseGridSize(10, 0); }), "ChooseGridSize: threads per block must be positive");
}

TEST(LaunchConventionsTest, StreamsPassThroughAndErrorsNameTheCaller) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // Both a real stream and the null stream come back unchanged.
  EXPECT_EQ(ResolveStream(stream), stream);
  EXPECT_EQ(ResolveStream(nullptr), nullptr);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);

  // CheckCuda is silent on success and otherwise throws "label: CUDA text".
  EXPECT_NO_THROW(CheckCuda(cudaSuccess, "unused"));
  EXPECT_EQ(ErrorOf([] { CheckCuda(cudaErrorInvalidConfiguration, "ScaleKernel launch"); }),
            std::string("ScaleKernel launch: ") + cudaGetErrorString(cudaErrorInvalidConfiguration));
}

TEST_F(DeviceMemoryTest, WorkspacePoolOwnsOneArena) {
  {
    WorkspacePool pool;
    // A new pool's arena holds no memory until Reserve is called.
    EXPECT_EQ(pool.arena.capacity_bytes(), 0U);
    pool.arena.Reserve(4096);
    // The Reserve call makes exactly one device allocation, which the destructor releases when the
    // pool leaves scope.
    EXPECT_NE(pool.arena.Allocate(1024, 256), nullptr);
    EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_ + 1);
  }
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live_at_start_);
}

}  // namespace
}  // namespace varnix::cuda::nn
