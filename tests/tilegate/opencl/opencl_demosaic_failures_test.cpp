// The OpenCL demosaic on a device too small for it (a device memory limit set through the library's test
// hook): clear errors, nothing cached or left allocated half-way, and the next call succeeds once there
// is room.
#include <gtest/gtest.h>

#include <string>

#include "common/error_of.h"
#include "faldera/faldera_fixtures.h"
#include "opencl_buffers.h"
#include "tilegate/opencl/opencl_faldera_model_cache.h"

namespace varnix::test {
namespace {

// Lifts the limit however the test ends.
class DeviceMemoryLimit {
 public:
  explicit DeviceMemoryLimit(uint64_t bytes) { opencl::SetClDeviceMemoryLimitForTesting(bytes); }
  ~DeviceMemoryLimit() { opencl::SetClDeviceMemoryLimitForTesting(std::nullopt); }
  DeviceMemoryLimit(const DeviceMemoryLimit&) = delete;
  DeviceMemoryLimit& operator=(const DeviceMemoryLimit&) = delete;
};

TEST(OpenClDemosaicFailures, WeightsThatDoNotFitLeaveNothingLoadedAndTheNextLoadSucceeds) {
  opencl::FalderaModelCache cache;
  const uint64_t live = opencl::LiveClDeviceBytes();
  {
    DeviceMemoryLimit limit(live + 20000);  // the first trunk layers fit, the rest does not
    EXPECT_FALSE(cache.EnsureLoaded(FalderaVariant::Bayer, FalderaFixtures::Directory()));
    EXPECT_EQ(
        cache.LastError(),
        "OpenCL BayerFaldera::LoadWeights: cannot allocate 20736 bytes of OpenCL device memory (OpenCL error -4)");
    EXPECT_FALSE(cache.IsLoaded(FalderaVariant::Bayer));
    EXPECT_EQ(cache.ResidentWeightBytes(), 0u);
    EXPECT_EQ(opencl::LiveClDeviceBytes(), live);  // what had been uploaded is freed again
    EXPECT_EQ(ErrorOf([&] { cache.Bayer(); }), "opencl::FalderaModelCache::Bayer: variant not loaded");
  }
  ASSERT_TRUE(cache.EnsureLoaded(FalderaVariant::Bayer, FalderaFixtures::Directory())) << cache.LastError();
  EXPECT_EQ(cache.LastError(), "");
  EXPECT_GT(cache.ResidentWeightBytes(), 0u);
  cache.UnloadAll();
  EXPECT_EQ(opencl::LiveClDeviceBytes(), live);
}

TEST(OpenClDemosaicFailures, SlotsThatDoNotFitKeepThePassesBeforeThemWorking) {
  opencl::FalderaModelCache cache;
  ASSERT_TRUE(cache.EnsureLoaded(FalderaVariant::XTrans, FalderaFixtures::Directory())) << cache.LastError();
  const opencl::XTransFaldera& xtrans = cache.XTrans();
  const opencl::ClDeviceBuffer input(3 * 4 * 40 * 40, "test input");
  const opencl::ClDeviceBuffer rgb(12 * 22 * 22, "test rgb");
  opencl::OpenClActivationSlots slots;
  xtrans.ForwardHwcChannelsLast({input.get(), 20, 20}, rgb.get(), 12 * 22, slots, false);
  const uint64_t small_slots = slots.device_bytes();
  const uint64_t slot = opencl::XTransFaldera::EstimateWorkspaceBytes(40, 40) / 2;
  {
    DeviceMemoryLimit limit(opencl::LiveClDeviceBytes() + slot);  // one larger slot fits, two do not
    EXPECT_EQ(ErrorOf([&] {
                xtrans.ForwardHwcChannelsLast({input.get(), 40, 40}, rgb.get(), 12 * 22, slots, false);
              }),
              "OpenClActivationSlots::Reserve: cannot allocate " + std::to_string(slot) +
                  " bytes of OpenCL device memory (OpenCL error -4)");
    EXPECT_EQ(slots.device_bytes(), small_slots);
    EXPECT_EQ(ErrorOf([&] {
                xtrans.ForwardHwcChannelsLast({input.get(), 20, 20}, rgb.get(), 12 * 22, slots, false);
              }),
              "(no error)");
  }
  EXPECT_EQ(ErrorOf([&] {
              xtrans.ForwardHwcChannelsLast({input.get(), 40, 40}, rgb.get(), 12 * 22, slots, false);
            }),
            "(no error)");
  EXPECT_EQ(clFinish(Devicore::Instance().Queue()), CL_SUCCESS);
}

}  // namespace
}  // namespace varnix::test
