// The two demosaic networks on OpenCL: the same weight files, checks, geometry, output offsets and
// gamma handling as the CUDA networks (faldera/faldera_network.h), run by the "raw_faldera_*"
// programs on the process's OpenCL queue.
//
//   input planes -> pack 2x2/2 (NHWC, float4 blocks) -> trunk of D 3x3 + ReLU layers (NHWC)
//   -> 1x1 residual head -> unpack, concat with the centre-cropped input -> fused post conv + output
//
// Every intermediate lives in the two slots of an OpenClActivationSlots, each stage writing the slot
// the previous one did not.
#pragma once

#include <CL/cl.h>

#include <array>
#include <cstdint>

#include "faldera/faldera_network.h"
#include "faldera/safetensors.h"
#include "neuraldemosaicopencl_export.h"
#include "tilegate/opencl/opencl_device_buffer.h"

namespace varnix::opencl {

// Two equal activation slots that only grow; a pass sizes them for its input first.
class NEURAL_DEMOSAIC_OPENCL_EXPORT OpenClActivationSlots {
 public:
  // Both slots hold at least `slot_bytes` afterwards. Growing allocates both new slots before the old
  // ones are dropped, so a failure leaves the slots as they were.
  void Reserve(uint64_t slot_bytes);
  void Release() noexcept;

  uint64_t slot_bytes() const { return a_.bytes(); }
  uint64_t device_bytes() const { return a_.bytes() + b_.bytes(); }
  cl_mem a() const { return a_.get(); }
  cl_mem b() const { return b_.get(); }

 private:
  ClDeviceBuffer a_;
  ClDeviceBuffer b_;
};

// A contiguous 1 x 3 x height x width float tensor (one plane per colour) at the start of `buffer`.
struct OpenClNetworkInput {
  cl_mem buffer = nullptr;
  int32_t height = 0;
  int32_t width = 0;
};

template <typename Arch>
class NEURAL_DEMOSAIC_OPENCL_EXPORT FalderaNetwork {
 public:
  FalderaNetwork() = default;
  FalderaNetwork(const FalderaNetwork&) = delete;
  FalderaNetwork& operator=(const FalderaNetwork&) = delete;

  static int32_t OutputWidth(int32_t n, int32_t other) { return Arch::Spec::OutputWidth(n, other); }
  static int32_t OutputHeight(int32_t n, int32_t other) { return Arch::Spec::OutputHeight(n, other); }

  // Device bytes of the two slots of one pass over an H x W input; 0 for a geometry the network cannot run.
  static uint64_t EstimateWorkspaceBytes(int32_t height, int32_t width);

  // The checks of the CUDA loader, the learned weights re-laid for the OpenCL kernels and uploaded, and
  // the network's programs built. Throws at the first failure and stays unloaded.
  void LoadWeights(const nn::SafetensorsTensorMap& map);
  bool weights_loaded() const { return loaded_; }

  // Queues one pass, writing OutputHeight x OutputWidth interleaved RGB pixels to the start of `rgb` with
  // rows `rgb_pitch_bytes` apart; with `decode_output_gamma` every value v is written as sign(v) |v|^2.2.
  // The input, `rgb` and the slots must stay alive until the queue has run it.
  void ForwardHwcChannelsLast(const OpenClNetworkInput& input, cl_mem rgb, uint64_t rgb_pitch_bytes,
                              OpenClActivationSlots& slots, bool decode_output_gamma) const;

  uint64_t ResidentWeightBytes() const;

 private:
  static constexpr int kDepth = Arch::kTrunkDepth;

  bool loaded_ = false;
  ClDeviceBuffer pack_weight_;                        // [P][3][2][2] as stored
  std::array<ClDeviceBuffer, kDepth> trunk_weights_;  // [ci][ky][kx][co]: float4 blocks of output channels
  std::array<ClDeviceBuffer, kDepth> trunk_biases_;
  ClDeviceBuffer residual_weight_;  // [c][12]
  ClDeviceBuffer residual_bias_;
  ClDeviceBuffer post_conv_weight_;  // [C][6][3][3] as stored
  ClDeviceBuffer post_conv_bias_;
  ClDeviceBuffer output_weight_;  // [c][3]
  ClDeviceBuffer output_bias_;
};

using BayerFaldera = FalderaNetwork<BayerArchitecture>;
using XTransFaldera = FalderaNetwork<XTransArchitecture>;

extern template class FalderaNetwork<BayerArchitecture>;
extern template class FalderaNetwork<XTransArchitecture>;

}  // namespace varnix::opencl
