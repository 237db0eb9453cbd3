// A device allocation of `count` values for tests, with upload and download.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "include/gpu/cuda_portability.h"

namespace varnix::gpu_host_test {

// Owns one cudaMalloc'd buffer of count values of T for the object's lifetime; copying is deleted
// so each allocation gets exactly one cudaFree, from the destructor.
template <typename T>
class DeviceArray {
 public:
  explicit DeviceArray(std::size_t count) : count_(count) {
    // Failures are recorded with EXPECT_EQ rather than thrown, so a failed allocation marks the
    // test failed while the test keeps running.
    EXPECT_EQ(cudaMalloc(&data_, count * sizeof(T)), cudaSuccess);
    // Zero-filled so output buffers start at 0: the atomic, probe-counter and histogram tests
    // count up from that.
    EXPECT_EQ(cudaMemset(data_, 0, count * sizeof(T)), cudaSuccess);
  }
  // Delegates to the sizing constructor, so the buffer is allocated and zeroed before the upload
  // overwrites all count_ values.
  explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) {
    EXPECT_EQ(cudaMemcpy(data_, host.data(), count_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  ~DeviceArray() { cudaFree(data_); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  T* get() const { return data_; }
  // Synchronous copy of all count_ values into a new vector.
  std::vector<T> Download() const {
    std::vector<T> host(count_);
    EXPECT_EQ(cudaMemcpy(host.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }

 private:
  std::size_t count_;
  T* data_ = nullptr;
};

}  // namespace varnix::gpu_host_test
