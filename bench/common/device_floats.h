// Inputs of the operator benchmarks: seeded random floats in [-1, 1) and their copy on the device.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "include/gpu/device_tensor.h"

namespace varnix::bench {

inline std::vector<float> Random(std::size_t n, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(engine);
  return v;
}

inline cuda::nn::DeviceBuffer<float> Upload(const std::vector<float>& host) {
  cuda::nn::DeviceBuffer<float> buffer(host.size());
  buffer.Upload(host, nullptr);
  return buffer;
}

}  // namespace varnix::bench
