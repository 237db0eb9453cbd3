// Operand checks the NCHW convolutions share; every message starts with the operation's name.
#pragma once

#include <stdexcept>
#include <string>

#include "include/gpu/device_tensor.h"

namespace varnix::cuda::nn::detail {

// The checks run in order (rank, data pointer, contiguity), so a tensor of the wrong rank reports
// its rank even when its data is null.
inline void RequireContiguousNchw(const DeviceTensor& t, const char* op) {
  if (t.rank != 4) throw std::runtime_error(std::string(op) + ": tensor must be rank-4 NCHW");
  if (t.data == nullptr) throw std::runtime_error(std::string(op) + ": null data pointer");
  if (!t.IsContiguous()) throw std::runtime_error(std::string(op) + ": tensor must be contiguous NCHW");
}

// Shape indices 2 and 3 are H and W of NCHW. A zero or negative expected size is reported as such
// before any comparison, so it never shows up as a size mismatch.
inline void RequireOutputSize(const DeviceTensor& output, int expected_h, int expected_w, const char* op) {
  if (expected_h <= 0 || expected_w <= 0) {
    throw std::runtime_error(std::string(op) + ": non-positive output spatial size");
  }
  if (output.shape[2] != expected_h || output.shape[3] != expected_w) {
    throw std::runtime_error(std::string(op) + ": output spatial size mismatch (expected " +
                             std::to_string(expected_h) + "x" + std::to_string(expected_w) + ", got " +
                             std::to_string(output.shape[2]) + "x" + std::to_string(output.shape[3]) + ")");
  }
}

}  // namespace varnix::cuda::nn::detail
