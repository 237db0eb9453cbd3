// First uses of the context from several threads; a process of its own, as the context must not exist yet.
#include "opencl/context/devicore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace varnix {
namespace {

// A first success on another thread while a TryInitialize fails must not leave that failure behind.
TEST(DevicoreFirstUseTest, SuccessDuringAFailedAttemptLeavesNoError) {
  Devicore& devicore = Devicore::Instance();
  ASSERT_FALSE(devicore.IsInitialized());
  OpenClInitializationOptions absent;
  absent.preferred_device = "no such device";
  OpenClInitializationOptions cpu;
  cpu.preferred_device = "pthread";

  std::thread other;
  std::string other_error;
  std::promise<void> other_finished;
  std::future<void> finished = other_finished.get_future();
  Devicore::SetFailedAttemptHookForTesting([&] {
    other = std::thread([&] {
      try {
        devicore.Initialize(cpu);
      } catch (const std::exception& e) {
        other_error = e.what();
      }
      other_finished.set_value();
    });
    // Time enough for the other thread to initialise, unless the failed attempt still holds it back.
    finished.wait_for(std::chrono::seconds(1));
  });
  EXPECT_FALSE(devicore.TryInitialize(absent));
  Devicore::SetFailedAttemptHookForTesting({});
  other.join();

  EXPECT_EQ(other_error, "");
  EXPECT_TRUE(devicore.IsInitialized());
  EXPECT_TRUE(devicore.InitializationAttempted());
  EXPECT_EQ(devicore.LastInitializationError(), "");
}

}  // namespace
}  // namespace varnix
