// Base of the networks: the loaded flag, set only once the network's own loading has returned, and the
// upload of one checked weight tensor.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "faldera/safetensors.h"
#include "include/gpu/device_tensor.h"

namespace varnix {

template <typename Net>
class NnWeightModule {
 public:
  // Fills every buffer from `map` (uploads queued on `stream`, waited for before returning; null means
  // synchronous uploads) or throws, leaving the module unloaded.
  void LoadWeights(const nn::SafetensorsTensorMap& map, CUstream_st* stream) {
    static_cast<Net*>(this)->LoadWeightsImpl(map, stream);
    loaded_ = true;
  }
  bool weights_loaded() const { return loaded_; }

 protected:
  // `destination` receives the F32 tensor `name` of exactly `shape`, releasing what it held.
  static void RequireUpload(const nn::SafetensorsTensorMap& map, std::string_view name,
                            std::initializer_list<int64_t> shape, cuda::nn::DeviceBuffer<float>& destination,
                            CUstream_st* stream) {
    destination = cuda::nn::UploadToDevice(nn::RequireF32Tensor(map, name, shape), stream);
  }

 private:
  bool loaded_ = false;
};

}  // namespace varnix
