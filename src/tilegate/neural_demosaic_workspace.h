// The buffers of the engine's calls, owned by the caller and reused from call to call: the 3-plane
// network input, the activation arena of the forward pass and the interleaved RGB image. It owns its
// memory, or runs on regions lent by the host ("borrowed develop scratch"). Owned memory only grows, so
// repeated calls of one size allocate nothing. A workspace belongs to one caller and stream at a time,
// and its buffers must outlive the work queued on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "faldera/faldera_model_cache.h"
#include "include/gpu/device_image.h"
#include "include/gpu/device_tensor.h"
#include "include/gpu/stream_keep_alive.h"
#include "tilegate_export.h"

namespace varnix::CUDA {

class TILEGATE_EXPORT NeuralDemosaicWorkspace {
 public:
  NeuralDemosaicWorkspace() = default;
  ~NeuralDemosaicWorkspace() = default;
  NeuralDemosaicWorkspace(const NeuralDemosaicWorkspace&) = delete;
  NeuralDemosaicWorkspace& operator=(const NeuralDemosaicWorkspace&) = delete;

  // Makes room for an H x W network input, an input buffer of `input_floats` floats, the arena of one
  // pass and its RGB output, for a pass to be queued on `stream` (null: the default stream). Owned:
  // grows what is too small. Borrowed: only checks. Buffers replaced while growing go to `keep_replaced`
  // when given, so work queued on them can still finish; an arena that must grow under the slots of the
  // pass before first waits for that pass's work (a host wait, counted with the engine's), so calls that
  // fit never wait.
  void EnsureCapacity(FalderaVariant variant, int height, int width, size_t input_floats, cudaStream_t stream = nullptr,
                      gpu::StreamKeepAlive* keep_replaced = nullptr);

  // Runs on lent memory: `input_floats` floats of input, `scratch_bytes` of arena and a tightly packed
  // rgb_rows x rgb_cols CV_32FC3 image. A failure leaves the workspace as it was.
  void BindExternal(float* input, size_t input_floats, void* scratch, size_t scratch_bytes, void* rgb, int rgb_rows,
                    int rgb_cols);
  // Drops lent memory (owned memory is freed); the workspace is then owned and empty. Never throws.
  void ReleaseBorrowed() noexcept;

  // Arena slabs, input buffer and image, lent regions included while bound.
  uint64_t OwnedDeviceBytes() const;
  // Changes whenever a buffer is replaced or rebound, also by a call that then fails.
  uint64_t generation() const { return generation_; }
  bool borrowed() const { return borrowed_; }

  cuda::nn::WorkspacePool& activation_workspace() { return arena_; }
  cuda::nn::DeviceBuffer<float>& input_buffer() { return input_; }
  gpu::DeviceImage& rgb_buffer() { return rgb_; }

 private:
  cuda::nn::WorkspacePool arena_;
  cuda::nn::DeviceBuffer<float> input_;
  gpu::DeviceImage rgb_;
  uint64_t generation_ = 0;
  bool borrowed_ = false;
  cudaStream_t stream_ = nullptr;  // of the last call: where the work on the buffers was queued
};

}  // namespace varnix::CUDA
