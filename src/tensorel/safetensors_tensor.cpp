/*
 * Counts a safetensors tensor's elements as the product of its dimensions, rejecting negative
 * ones.
 */
#include "include/gpu/safetensors_tensor.h"

#include <stdexcept>

namespace varnix::nn {

uint64_t SafetensorsTensor::numel() const {
  // An empty shape counts as 0 elements.
  if (shape.empty()) return 0;
  uint64_t count = 1;
  for (const int64_t dim : shape) {
    if (dim < 0) throw std::runtime_error("SafetensorsTensor: negative shape dimension in " + name);
    count *= static_cast<uint64_t>(dim);
  }
  return count;
}

}  // namespace varnix::nn
