// Helpers of the operator tests: device copies of host data, seeded random values, error texts and
// element-wise comparison with a double-precision reference. The operator tests are written inside this
// namespace.
#pragma once

#include "common/error_of.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "include/gpu/device_tensor.h"

namespace varnix::cuda::nn::testing {

inline DeviceBuffer<float> ToDevice(const std::vector<float>& host) {
  DeviceBuffer<float> buffer(host.size());
  buffer.Upload(host, nullptr);
  return buffer;
}

inline std::vector<float> ToHost(const float* device, std::size_t count) {
  std::vector<float> host(count);
  if (count != 0) {
    EXPECT_EQ(cudaMemcpy(host.data(), device, count * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return host;
}

inline std::vector<float> ToHost(const DeviceBuffer<float>& buffer) { return ToHost(buffer.get(), buffer.size()); }

inline std::vector<float> RandomValues(std::size_t count, uint32_t seed, float low = -1.0f, float high = 1.0f) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> distribution(low, high);
  std::vector<float> values(count);
  for (float& v : values) v = distribution(engine);
  return values;
}

using varnix::test::ErrorOf;

// Every element within an absolute plus relative tolerance; reports the first few mismatches.
template <typename Want>
void ExpectClose(const std::vector<float>& got, const std::vector<Want>& want, double tolerance = 1e-4) {
  ASSERT_EQ(got.size(), want.size());
  int reported = 0;
  for (std::size_t i = 0; i < got.size() && reported < 5; ++i) {
    const double expected = static_cast<double>(want[i]);
    if (!(std::abs(got[i] - expected) <= tolerance * (1.0 + std::abs(expected)))) {
      ADD_FAILURE() << "element " << i << ": got " << got[i] << ", expected " << expected;
      ++reported;
    }
  }
}

}  // namespace varnix::cuda::nn::testing
