// The buffers of the OpenCL engine's calls, owned by the caller and reused from call to call: the
// 3-plane network input, the two activation slots of the pass and the interleaved RGB image. Memory only
// grows, so repeated calls of one size allocate nothing. A workspace belongs to one caller at a time,
// and its buffers must outlive the work queued on them (OpenCL keeps a replaced buffer alive until the
// queued commands that use it have run).
#pragma once

#include <CL/cl.h>

#include <cstdint>

#include "faldera/faldera_model_cache.h"
#include "neuraldemosaicopencl_export.h"
#include "tilegate/opencl/opencl_device_buffer.h"
#include "tilegate/opencl/opencl_faldera_network.h"
#include "tilegate/opencl/opencl_float_image.h"

namespace varnix::OpenCL {

class NEURAL_DEMOSAIC_OPENCL_EXPORT NeuralDemosaicWorkspace {
 public:
  NeuralDemosaicWorkspace() = default;
  NeuralDemosaicWorkspace(const NeuralDemosaicWorkspace&) = delete;
  NeuralDemosaicWorkspace& operator=(const NeuralDemosaicWorkspace&) = delete;

  // Makes room for an H x W network input of the variant, the slots of its pass and its RGB output,
  // growing what is too small. Throws std::runtime_error for a geometry the network cannot run and when
  // the device cannot hold the growth; a failure leaves the workspace as it was.
  void EnsureCapacity(FalderaVariant variant, int height, int width);

  uint64_t OwnedDeviceBytes() const;
  // Incremented whenever the workspace's memory is reallocated.
  uint64_t generation() const { return generation_; }

  cl_mem input_buffer() const { return input_.get(); }
  opencl::OpenClActivationSlots& activation_slots() { return slots_; }
  const OpenClFloatImage& rgb_buffer() const { return rgb_; }

 private:
  opencl::ClDeviceBuffer input_;
  opencl::OpenClActivationSlots slots_;
  OpenClFloatImage rgb_;
  uint64_t generation_ = 0;
};

}  // namespace varnix::OpenCL
