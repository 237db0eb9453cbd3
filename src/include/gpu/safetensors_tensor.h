// One tensor of a weight file, held on the host. Shared by the weight reader (Faldera) and the
// device upload (Tensorel); numel() is compiled into Tensorel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensorel_export.h"

namespace varnix::nn {

enum class SafetensorsDType : int32_t {
  F32 = 0,
};

struct SafetensorsTensor {
  std::string name;
  SafetensorsDType dtype = SafetensorsDType::F32;
  std::vector<int64_t> shape;
  // Little-endian binary32 values in file order; as many as numel().
  std::vector<float> data;

  // Product of the dimensions; an empty shape holds no element. Throws std::runtime_error on a
  // negative dimension.
  TENSOREL_EXPORT uint64_t numel() const;
};

}  // namespace varnix::nn
