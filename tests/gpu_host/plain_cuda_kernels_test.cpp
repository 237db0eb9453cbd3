// Kernels written in plain CUDA C++ run on the host backend as they would on a GPU.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gpu_host/device_array.h"
#include "gpu_host/plain_cuda_kernels.h"

namespace varnix::gpu_host_test {
namespace {

TEST(PlainCudaKernels, BlockSumsThroughDynamicAndStaticSharedMemory) {
  // 1000 values leave partial last blocks of 8, 104 and 232 values for 32, 128 and 256 threads.
  for (const int threads : {32, 128, 256}) {
    constexpr int kCount = 1000;  // the last block is partial for every block size
    // Seeded by the block size: different data per size, reproducible across runs.
    std::mt19937 generator(threads);
    std::uniform_int_distribution<int> values(-50, 50);
    std::vector<float> host(kCount);
    for (float& v : host) v = static_cast<float>(values(generator));  // integers: every sum is exact
    const int blocks = (kCount + threads - 1) / threads;
    DeviceArray<float> in(host);
    DeviceArray<float> block_sums(blocks);
    DeviceArray<float> total(1);
    ASSERT_EQ(LaunchPlainBlockSums(in.get(), kCount, threads, block_sums.get(), total.get()), cudaSuccess);
    const std::vector<float> sums = block_sums.Download();
    float expected_total = 0.0f;
    for (int b = 0; b < blocks; ++b) {
      float expected = 0.0f;
      for (int i = b * threads; i < std::min(kCount, (b + 1) * threads); ++i) expected += host[i];
      EXPECT_EQ(sums[b], expected) << "block " << b << " of " << threads << " threads";
      expected_total += expected;
    }
    // The atomicAdds may land in any block order, but integer sums of at most 50000 in magnitude
    // are exact in float, so the total compares exactly.
    EXPECT_EQ(total.Download()[0], expected_total) << threads;
  }
}

TEST(PlainCudaKernels, HistogramInFileScopeDynamicSharedMemory) {
  constexpr int kCount = 777;
  constexpr int kBins = 13;
  std::vector<int> host(kCount);
  std::vector<int> expected(kBins, 0);
  for (int i = 0; i < kCount; ++i) {
    // Deterministic values spread unevenly over 13 bins; expected counts are built alongside.
    host[i] = (i * 7 + i / 5) % kBins;
    ++expected[host[i]];
  }
  DeviceArray<int> in(host);
  DeviceArray<int> bins(kBins);
  ASSERT_EQ(LaunchPlainHistogram(in.get(), kCount, kBins, bins.get()), cudaSuccess);
  // The bins start at zero from DeviceArray, so they must equal the counts exactly.
  EXPECT_EQ(bins.Download(), expected);
}

}  // namespace
}  // namespace varnix::gpu_host_test
