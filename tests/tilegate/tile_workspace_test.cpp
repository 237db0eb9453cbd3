// Student tile policies, the period-safe step and the workspace: owned growth (never shrinking, waiting
// for queued work only where the arena must grow under it), lent regions, failures that leave it as it
// was, and its generation.
#include <gtest/gtest.h>

#include <string>

#include "common/deferred_streams.h"
#include "common/error_of.h"
#include "gpu_host/host_control.h"
#include "tilegate/neural_demosaic_workspace.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_tile_policy.h"

namespace varnix::test {
namespace {

using CUDA::NeuralDemosaicWorkspace;
using varnix::detail::NeuralTilePolicy;

// The figures of both shipped tile policies, then the step rule. Each policy's output edge is its
// input less a border on each side: Bayer 1086 − 2·31 = 1024, X-Trans 1048 − 2·12 = 1024.
TEST(StudentTilePolicy, FiguresOfBothNetworksAndThePeriodSafeStep) {
  const NeuralTilePolicy bayer = varnix::detail::MakeBayerStudentTilePolicy();
  const NeuralTilePolicy xtrans = varnix::detail::MakeXTransStudentTilePolicy();
  const struct {
    const NeuralTilePolicy& policy;
    int input, output, step, pad, border, period;
  } cases[] = {{bayer, 1086, 1024, 1024, 32, 31, 2}, {xtrans, 1048, 1024, 1020, 12, 12, 6}};
  for (const auto& c : cases) {
    // Every size of a policy is square, so only the widths are checked below.
    for (const auto& size :
         {c.policy.tile_input, c.policy.tile_output, c.policy.tile_step, c.policy.tile_pad, c.policy.tile_border}) {
      EXPECT_EQ(size.width, size.height);
    }
    EXPECT_EQ(c.policy.tile_input.width, c.input);
    EXPECT_EQ(c.policy.tile_output.width, c.output);
    EXPECT_EQ(c.policy.tile_step.width, c.step);
    EXPECT_EQ(c.policy.tile_pad.width, c.pad);
    EXPECT_EQ(c.policy.tile_border.width, c.border);
    EXPECT_EQ(c.policy.cfa_period, c.period);
    EXPECT_EQ(c.policy.tile_output.width, c.policy.tile_input.width - 2 * c.policy.tile_border.width);
    EXPECT_FALSE(c.policy.reserved);
  }
  // A default policy has zero sizes and period 1.
  const NeuralTilePolicy empty;
  EXPECT_EQ(empty.tile_input.width, 0);
  EXPECT_EQ(empty.cfa_period, 1);

  // The checked values fit rounding the owned edge down to a multiple of the period: 1023 with
  // period 6 gives 170·6 = 1020, while 1024 with period 2 and 6 with period 6 are kept as they
  // are.
  EXPECT_EQ(varnix::detail::StudentPeriodSafeStep(1023, 6), 1020);
  EXPECT_EQ(varnix::detail::StudentPeriodSafeStep(1024, 2), 1024);
  EXPECT_EQ(varnix::detail::StudentPeriodSafeStep(6, 6), 6);
  // An edge below one period cannot hold a whole period and throws its own message.
  EXPECT_EQ(ErrorOf([] { varnix::detail::StudentPeriodSafeStep(5, 6); }),
            "StudentPeriodSafeStep: owned edge smaller than CFA period");
  // A zero or negative edge or period throws a different message from an edge smaller than the
  // period.
  for (const auto& [edge, period] : {std::pair{0, 2}, {8, 0}, {-6, 6}, {6, -2}}) {
    EXPECT_EQ(ErrorOf([&] { varnix::detail::StudentPeriodSafeStep(edge, period); }),
              "StudentPeriodSafeStep: invalid owned edge or period");
  }
}

TEST(NeuralDemosaicWorkspace, OwnedMemoryGrowsOnceAndNeverShrinks) {
  // The live count is taken before the workspace exists, so the check at the end shows that its
  // destructor freed every owned allocation.
  const size_t live = gpu_host::LiveAllocationCount();
  {
    NeuralDemosaicWorkspace workspace;
    EXPECT_EQ(workspace.OwnedDeviceBytes(), 0u);
    // 3538188 is 1086·1086·3 floats. The 1024 × 1024 RGB image is 1086 less the Bayer border of 31
    // on each side.
    workspace.EnsureCapacity(FalderaVariant::Bayer, 1086, 1086, 1086 * 1086 * 3);
    EXPECT_EQ(workspace.input_buffer().size(), 3538188u);
    EXPECT_EQ(workspace.activation_workspace().arena.capacity_bytes(), 69788416u);
    EXPECT_EQ(workspace.activation_workspace().arena.slab_count(), 1u);
    EXPECT_EQ(workspace.rgb_buffer().size(), cv::Size(1024, 1024));
    EXPECT_EQ(workspace.rgb_buffer().type(), CV_32FC3);
    EXPECT_EQ(workspace.generation(), 1u);
    // Owned bytes are the arena, 4 bytes per input float, and 1024 RGB rows at the image's row
    // step.
    EXPECT_EQ(workspace.OwnedDeviceBytes(), 69788416u + 4u * 3538188u + 1024u * workspace.rgb_buffer().step);

    // Repeating or shrinking requests, even for the other variant, allocate nothing and keep
    // generation 1.
    const size_t made = gpu_host::TotalAllocationCount();
    workspace.EnsureCapacity(FalderaVariant::Bayer, 1086, 1086, 1086 * 1086 * 3);
    workspace.EnsureCapacity(FalderaVariant::Bayer, 512, 512, 512 * 512 * 3);
    workspace.EnsureCapacity(FalderaVariant::XTrans, 200, 200, 200 * 200 * 3);
    EXPECT_EQ(gpu_host::TotalAllocationCount(), made);
    EXPECT_EQ(workspace.generation(), 1u);
    EXPECT_EQ(workspace.input_buffer().size(), 3538188u);

    // A wider frame widens the image and keeps its rows.
    workspace.EnsureCapacity(FalderaVariant::XTrans, 500, 1500, 500 * 1500 * 3);
    // 1500 columns less 12 on each side gives 1476 columns. The 1024 rows from before are kept,
    // because 500 rows need fewer. The replaced image moves the generation to 2.
    EXPECT_EQ(workspace.rgb_buffer().size(), cv::Size(1476, 1024));
    EXPECT_EQ(workspace.generation(), 2u);
  }
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live);
}

// The slots of the pass before may still be in use by its queued work: an arena that must grow under them
// waits for that work first (a counted host wait), for the device when the call comes on another stream,
// where the pass before may no longer be known; an arena that fits waits for nothing.
TEST(NeuralDemosaicWorkspace, TheArenaGrowsUnderLiveSlotsOnceTheirWorkHasRun) {
  DeferredStreamsScope deferred;
  gpu::DeviceStream first;
  gpu::DeviceStream second;
  NeuralDemosaicWorkspace workspace;
  // The counter is reset so that the check after the loop counts only this loop's waits.
  CUDA::ResetNeuralEngineHostSyncCountForTest();
  int side = 36;
  // Sides 36, 66 and 96: the first two passes run on `first`, the last on `second`. The input size
  // stays at 36·36·3, so only the arena and the RGB image grow.
  for (const cudaStream_t stream : {gpu::StreamHandle(first), gpu::StreamHandle(first), gpu::StreamHandle(second)}) {
    workspace.EnsureCapacity(FalderaVariant::Bayer, side, side, 36 * 36 * 3, stream);
    void* slot = workspace.activation_workspace().arena.Allocate(256, 256);            // a pass's slot, live
    ASSERT_EQ(cudaMemsetAsync(slot, 0, 256, stream), cudaSuccess);                     // its work, queued
    workspace.EnsureCapacity(FalderaVariant::Bayer, side, side, 36 * 36 * 3, stream);  // fits: no wait
    side += 30;
  }
  // Two waits, at 66 and 96. At 36 the fresh workspace has no live slot to wait for, and the
  // second call of each pass fits.
  EXPECT_EQ(CUDA::NeuralEngineHostSyncCountForTest(), 2u);
  // The arena ends sized for the last and largest side, 96.
  EXPECT_EQ(workspace.activation_workspace().arena.capacity_bytes(), BayerFaldera::EstimateWorkspaceBytes(96, 96, 1));
  // Lets the last queued memset run before the workspace frees its memory at the end of the test.
  second.waitForCompletion();
}

// A host keys the device pointers it caches on the generation, so every replaced buffer changes it, also
// in a call that then fails; a call that fails before replacing anything leaves it.
TEST(NeuralDemosaicWorkspace, EveryReplacedBufferChangesTheGenerationEvenInAFailedCall) {
  NeuralDemosaicWorkspace workspace;
  workspace.EnsureCapacity(FalderaVariant::Bayer, 36, 36, 36 * 36 * 3);
  // The expected messages are the failing call's name followed by CUDA's out-of-memory text.
  const std::string out_of_memory = std::string(": ") + cudaGetErrorString(cudaErrorMemoryAllocation);
  const struct {
    int side;
    size_t input_floats;
    std::string error;
    bool replaced;
  } cases[] = {
      {36, 100 * 100 * 3, "DeviceBuffer::cudaMalloc" + out_of_memory, false},   // the new input buffer fails
      {100, 36 * 36 * 3, "CudaSlabBackend::CreateSlab" + out_of_memory, true},  // the arena's slab went first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const uint64_t generation = workspace.generation();
    const float* input = workspace.input_buffer().get();
    // Only the next allocation fails. In the first case that is the new input buffer; in the
    // second it is the new arena slab, made after the old one was released.
    gpu_host::FailNextAllocations(1);
    EXPECT_EQ(ErrorOf([&] { workspace.EnsureCapacity(FalderaVariant::Bayer, c.side, c.side, c.input_floats); }),
              c.error);
    EXPECT_EQ(workspace.generation() != generation, c.replaced);
    // In both cases the input buffer the caller sees is the old one.
    EXPECT_EQ(workspace.input_buffer().get(), input);
  }
  const uint64_t generation = workspace.generation();
  // The request that failed succeeds once allocation works again, and replacing the buffers moves
  // the generation again.
  workspace.EnsureCapacity(FalderaVariant::Bayer, 100, 100, 36 * 36 * 3);
  EXPECT_GT(workspace.generation(), generation);
  EXPECT_EQ(workspace.activation_workspace().arena.capacity_bytes(), BayerFaldera::EstimateWorkspaceBytes(100, 100, 1));
}

// Raw device regions lent to a workspace: 100·100·3 input floats, scratch of the Bayer estimate
// for 100 × 100, and 66 × 66 RGB pixels of 12 bytes each. The test frees them itself in TearDown.
class BorrowedWorkspace : public ::testing::Test {
 protected:
  static constexpr size_t kInputFloats = 100 * 100 * 3;
  void SetUp() override {
    ASSERT_EQ(cudaMalloc(&input_, kInputFloats * 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&scratch_, reserve_), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&rgb_, 66 * 66 * 12), cudaSuccess);
  }
  void TearDown() override {
    cudaFree(input_);
    cudaFree(scratch_);
    cudaFree(rgb_);
  }

  const uint64_t reserve_ = BayerFaldera::EstimateWorkspaceBytes(100, 100, 1);
  float* input_ = nullptr;
  void* scratch_ = nullptr;
  void* rgb_ = nullptr;
};

// Each case shortens one lent region by one unit, and every short region fails with the same
// message.
TEST_F(BorrowedWorkspace, ChecksTheLentRegionsWithoutAllocating) {
  const size_t made = gpu_host::TotalAllocationCount();
  const char* too_small = "NeuralDemosaicWorkspace::EnsureCapacity: borrowed develop scratch is too small";
  const struct {
    size_t input_floats;
    uint64_t scratch_bytes;
    int rgb_cols;
    bool fits;
  } cases[] = {
      {kInputFloats, reserve_, 66, true},
      {kInputFloats - 1, reserve_, 66, false},
      {kInputFloats, reserve_ - 1, 66, false},
      {kInputFloats, reserve_, 65, false},  // out_w - 1 columns
  };
  for (const auto& c : cases) {
    NeuralDemosaicWorkspace workspace;
    // The arguments are input and its float count, scratch and its byte count, then RGB with 66
    // rows and the case's columns.
    workspace.BindExternal(input_, c.input_floats, scratch_, c.scratch_bytes, rgb_, 66, c.rgb_cols);
    EXPECT_TRUE(workspace.borrowed());
    EXPECT_EQ(workspace.generation(), 1u);
    // The lent image's row step is its columns times 3 floats of 4 bytes.
    EXPECT_EQ(workspace.rgb_buffer().step, static_cast<size_t>(c.rgb_cols) * 12);
    EXPECT_EQ(ErrorOf([&] { workspace.EnsureCapacity(FalderaVariant::Bayer, 100, 100, kInputFloats); }),
              c.fits ? "(no error)" : too_small);
    // Lent regions count as the workspace's device bytes even when the capacity check failed.
    EXPECT_EQ(workspace.OwnedDeviceBytes(), c.scratch_bytes + 4 * c.input_floats + 66u * c.rgb_cols * 12);
    // Releasing returns the workspace to owning nothing without changing its generation.
    workspace.ReleaseBorrowed();
    EXPECT_FALSE(workspace.borrowed());
    EXPECT_EQ(workspace.OwnedDeviceBytes(), 0u);
    EXPECT_EQ(workspace.generation(), 1u);
  }
  EXPECT_EQ(gpu_host::TotalAllocationCount(), made);
}

TEST_F(BorrowedWorkspace, FailedBindingsLeaveTheWorkspaceAsItWas) {
  NeuralDemosaicWorkspace workspace;
  workspace.EnsureCapacity(FalderaVariant::Bayer, 36, 36, 36 * 36 * 3);
  const float* input = workspace.input_buffer().get();
  const unsigned char* rgb = workspace.rgb_buffer().data;
  const auto unchanged = [&] {
    EXPECT_FALSE(workspace.borrowed());
    EXPECT_EQ(workspace.generation(), 1u);
    EXPECT_EQ(workspace.input_buffer().get(), input);
    EXPECT_EQ(workspace.rgb_buffer().data, rgb);
  };
  const char* empty = "NeuralDemosaicWorkspace::BindExternal: null or empty region";
  // No RGB rows, a null input, and zero scratch bytes are all rejected as an empty region, before
  // anything changes.
  EXPECT_EQ(ErrorOf([&] { workspace.BindExternal(input_, kInputFloats, scratch_, reserve_, rgb_, 0, 66); }), empty);
  EXPECT_EQ(ErrorOf([&] { workspace.BindExternal(nullptr, kInputFloats, scratch_, reserve_, rgb_, 66, 66); }), empty);
  EXPECT_EQ(ErrorOf([&] { workspace.BindExternal(input_, kInputFloats, scratch_, 0, rgb_, 66, 66); }), empty);
  unchanged();
  // A live arena allocation blocks binding, because the arena's slabs cannot be replaced under it.
  ASSERT_NE(workspace.activation_workspace().arena.Allocate(256, 256), nullptr);
  EXPECT_EQ(ErrorOf([&] { workspace.BindExternal(input_, kInputFloats, scratch_, reserve_, rgb_, 66, 66); }),
            "TransientBufferArena::BindExternalMemory: cannot replace slabs while allocations are live");
  unchanged();
  // On a workspace that owns its memory, ReleaseBorrowed leaves everything unchanged.
  workspace.ReleaseBorrowed();  // owned: nothing happens
  unchanged();
}

}  // namespace
}  // namespace varnix::test
