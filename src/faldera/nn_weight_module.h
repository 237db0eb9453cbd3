// Base of the networks: the loaded flag, set only once the network's own loading has returned.
#pragma once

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

 private:
  bool loaded_ = false;
};

}  // namespace varnix
