/*
 * Tests OpenClKernelCache, the singleton that hands out a cl_kernel for each program and kernel
 * name on each thread. Suite set-up initialises Devicore and registers a two-kernel source file
 * with Kilnworks. The tests then measure creations and hits through the cache's own counters, and
 * kernel creates, releases and program builds through OpenCL API counter snapshots taken inside a
 * counting scope. The cases show that kernels are cached per thread and released when their thread
 * ends, that programs are built once across threads, that failures are thrown and not cached, and
 * how keys are hashed and compared.
 */
#include "opencl/programs/opencl_kernel_cache.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "opencl/context/devicore.h"
#include "opencl/context/opencl_api_counters.h"
#include "opencl/programs/kilnworks.h"
#include "opencl/test_files.h"

namespace varnix {
namespace {

using ::varnix::testing::TempDir;
using ::varnix::testing::WriteFile;

class KernelCacheTest : public ::testing::Test {
 protected:
  // Runs once per suite. The TempDir is static so the source file outlives every test, and the
  // program must be registered before any GetKernel call.
  static void SetUpTestSuite() {
    Devicore::Instance().Initialize({});
    static TempDir dir;
    const auto source = dir.path() / "cache.cl";
    WriteFile(source,
              "__kernel void first(__global int* d) { d[0] = 1; }\n"
              "__kernel void second(__global int* d) { d[0] = 2; }\n");
    Kilnworks::Instance().RegisterProgram({"kernel_cache_program", {source}, "", false});
  }

  static constexpr const char* kProgram = "kernel_cache_program";
  // A reference to the shared singleton, so counts accumulate across tests. Each test therefore
  // checks differences from values it read first.
  OpenClKernelCache& cache_ = OpenClKernelCache::Instance();
};

TEST_F(KernelCacheTest, SecondRequestOnOneThreadIsAHit) {
  OpenClApiCounterScope counting(true);
  const OpenClApiCounters before = SnapshotOpenClApiCounters();
  const uint64_t creations = cache_.CreateCount();
  const uint64_t hits = cache_.HitCount();

  // The requests run on a fresh thread, so "first" cannot already be cached there from another
  // test.
  std::thread worker([&] {
    EXPECT_FALSE(cache_.IsCached(kProgram, "first"));
    cl_kernel a = cache_.GetKernel(kProgram, "first");
    // The second request on the same thread is a hit and returns the same handle.
    cl_kernel b = cache_.GetKernel(kProgram, "first");
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(cache_.IsCached(kProgram, "first"));
    // Caching is per kernel name, so asking for "first" does not create "second".
    EXPECT_FALSE(cache_.IsCached(kProgram, "second"));
  });
  worker.join();

  EXPECT_EQ(cache_.CreateCount() - creations, 1u);
  EXPECT_EQ(cache_.HitCount() - hits, 1u);
  const OpenClApiCounters delta = DeltaOpenClApiCounters(before, SnapshotOpenClApiCounters());
  EXPECT_EQ(delta.create_kernel, 1u);
  EXPECT_EQ(delta.release_kernel, 1u);  // released when the worker ended
}

TEST_F(KernelCacheTest, EachThreadGetsItsOwnKernelAndReleasesItsStore) {
  OpenClApiCounterScope counting(true);
  const OpenClApiCounters before = SnapshotOpenClApiCounters();
  // The expected count of 3 creations means this main-thread request creates a kernel, followed by
  // two more on the worker.
  cl_kernel on_main = cache_.GetKernel(kProgram, "second");

  cl_kernel on_worker = nullptr;
  bool cached_on_worker_before = true;
  std::thread worker([&] {
    // The main thread's cached copy is not visible to the worker.
    cached_on_worker_before = cache_.IsCached(kProgram, "second");
    on_worker = cache_.GetKernel(kProgram, "second");
    cache_.GetKernel(kProgram, "first");
  });
  worker.join();

  EXPECT_FALSE(cached_on_worker_before);
  EXPECT_NE(on_worker, nullptr);
  EXPECT_NE(on_worker, on_main);
  // The main thread's kernel stays cached after the worker has exited.
  EXPECT_TRUE(cache_.IsCached(kProgram, "second"));
  const OpenClApiCounters delta = DeltaOpenClApiCounters(before, SnapshotOpenClApiCounters());
  EXPECT_EQ(delta.create_kernel, 3u);
  EXPECT_EQ(delta.release_kernel, 2u);  // the worker's two; the main thread keeps its own
}

TEST_F(KernelCacheTest, ConcurrentThreadsBuildSharedProgramsAndKeepTheirOwnKernels) {
  // These programs are registered inside the test so their builds happen while the counters are
  // running.
  static TempDir dir;
  for (const char* name : {"concurrent_a", "concurrent_b"}) {
    const auto source = dir.path() / (std::string(name) + ".cl");
    WriteFile(source, "__kernel void work(__global int* d) { d[get_global_id(0)] = 7; }\n");
    Kilnworks::Instance().RegisterProgram({name, {source}, "", false});
  }
  OpenClApiCounterScope counting(true);
  const OpenClApiCounters before = SnapshotOpenClApiCounters();
  const uint64_t creations = cache_.CreateCount();
  const uint64_t hits = cache_.HitCount();

  constexpr size_t kThreads = 4;
  // One slot per thread, written only by that thread.
  std::vector<std::pair<cl_kernel, cl_kernel>> kernels(kThreads);
  std::latch all_recorded(kThreads);  // kernels die with their threads: compare them while all live
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Half the threads ask in the other order, so both programs are requested while building.
      const bool flip = i % 2 == 1;
      // The first round creates both kernels and the second round hits both. That gives each
      // thread 2 creations and 2 hits.
      for (int round = 0; round < 2; ++round) {
        cl_kernel a = cache_.GetKernel(flip ? "concurrent_b" : "concurrent_a", "work");
        cl_kernel b = cache_.GetKernel(flip ? "concurrent_a" : "concurrent_b", "work");
        // Stored as (concurrent_a kernel, concurrent_b kernel) whatever order they were requested
        // in.
        kernels[i] = flip ? std::make_pair(b, a) : std::make_pair(a, b);
      }
      all_recorded.arrive_and_wait();
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<cl_kernel> distinct;
  for (const auto& [a, b] : kernels) {
    distinct.insert(a);
    distinct.insert(b);
  }
  // Eight distinct handles show that no two threads share a kernel.
  EXPECT_EQ(distinct.size(), 2 * kThreads);
  EXPECT_EQ(cache_.CreateCount() - creations, 2 * kThreads);
  EXPECT_EQ(cache_.HitCount() - hits, 2 * kThreads);
  const OpenClApiCounters delta = DeltaOpenClApiCounters(before, SnapshotOpenClApiCounters());
  // Each program is built once, even though four threads request it.
  EXPECT_EQ(delta.program_builds, 2u);
  EXPECT_EQ(delta.create_kernel, 2 * kThreads);
  EXPECT_EQ(delta.release_kernel, 2 * kThreads);
}

// Both attempts must throw. The failure is not counted as a creation and is not cached, so the
// second attempt fails the same way.
TEST_F(KernelCacheTest, CreationFailureIsReportedAndNotCached) {
  const uint64_t creations = cache_.CreateCount();
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      cache_.GetKernel(kProgram, "missing_kernel");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // The message names the kernel, the program and the OpenCL error code.
      EXPECT_STREQ(e.what(),
                   "OpenClKernelCache: failed to create kernel 'missing_kernel' from program 'kernel_cache_program': "
                   "OpenCL error -46");
    }
    EXPECT_FALSE(cache_.IsCached(kProgram, "missing_kernel"));
  }
  EXPECT_EQ(cache_.CreateCount(), creations);
}

TEST_F(KernelCacheTest, UnknownProgramPropagatesTheStoreError) {
  // The store's error for an unregistered program surfaces as std::runtime_error.
  EXPECT_THROW(cache_.GetKernel("no_such_program", "first"), std::runtime_error);
  EXPECT_FALSE(cache_.IsCached("no_such_program", "first"));
}

TEST(KernelCacheKeyTest, HashCombinesBothNamesAndViewsMatchKeys) {
  const OpenClKernelCache::KeyHash hash;
  const OpenClKernelCache::Key key{"prog", "kern"};
  // The hash is the program hash XOR the kernel hash shifted left by one. The shift generally
  // makes swapped names hash differently.
  const size_t expected = std::hash<std::string>{}("prog") ^ (std::hash<std::string>{}("kern") << 1);
  EXPECT_EQ(hash(key), expected);
  // A KeyView hashes to the same value as the matching Key, so lookups can use views without
  // building a Key.
  EXPECT_EQ(hash(OpenClKernelCache::KeyView{"prog", "kern"}), expected);
  const OpenClKernelCache::KeyEqual equal;
  // KeyEqual compares a Key with a KeyView directly.
  EXPECT_TRUE(equal(key, OpenClKernelCache::KeyView{"prog", "kern"}));
  // Order matters: swapping the program and kernel names gives a different key.
  EXPECT_FALSE(equal(key, OpenClKernelCache::Key{"kern", "prog"}));
  // A kernel name that is only a prefix does not match.
  EXPECT_FALSE(equal(key, OpenClKernelCache::Key{"prog", "ker"}));
}

}  // namespace
}  // namespace varnix
