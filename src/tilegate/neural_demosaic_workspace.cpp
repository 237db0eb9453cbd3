/*
 * Sizes and grows the reusable buffers of a neural demosaic pass. RequirementOf asks the variant's
 * network for the arena bytes and output size of one H x W pass. EnsureCapacity compares these
 * with the current buffers, growing owned ones or, when borrowed, only checking them. generation_
 * changes at most once per call that replaces something, and on every bind. stream_ remembers
 * where the last pass was queued, so a later arena growth knows which queue to wait for.
 */
#include "tilegate/neural_demosaic_workspace.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tilegate/neural_engine_host_waits.h"

namespace varnix::CUDA {
namespace {

struct Requirement {
  uint64_t reserve = 0;
  int out_h = 0;
  int out_w = 0;
};

Requirement RequirementOf(FalderaVariant variant, int height, int width) {
  if (variant == FalderaVariant::XTrans) {
    return {XTransFaldera::EstimateWorkspaceBytes(height, width, 1), XTransFaldera::OutputHeight(height, width),
            XTransFaldera::OutputWidth(width, height)};
  }
  return {BayerFaldera::EstimateWorkspaceBytes(height, width, 1), BayerFaldera::OutputHeight(height, width),
          BayerFaldera::OutputWidth(width, height)};
}

bool HoldsRgb(const gpu::DeviceImage& image, int rows, int cols) {
  // A larger image is accepted; only its type and a size of at least rows x cols matter.
  return !image.empty() && image.type() == CV_32FC3 && image.rows >= rows && image.cols >= cols;
}

}  // namespace

void NeuralDemosaicWorkspace::EnsureCapacity(FalderaVariant variant, int height, int width, size_t input_floats,
                                             cudaStream_t stream, gpu::StreamKeepAlive* keep_replaced) {
  const Requirement need = RequirementOf(variant, height, width);
  if (borrowed_) {
    if (input_.size() >= input_floats && arena_.arena.capacity_bytes() >= need.reserve &&
        HoldsRgb(rgb_, need.out_h, need.out_w)) {
      return;
    }
    throw std::runtime_error("NeuralDemosaicWorkspace::EnsureCapacity: borrowed develop scratch is too small");
  }
  // Once per call, before the first buffer goes: a later failure must not hide the replacement.
  bool replaced = false;
  const auto replacing = [&] {
    // std::exchange returns the old flag, so growing both input and image in one call bumps
    // generation_ only once.
    if (!std::exchange(replaced, true)) ++generation_;
  };
  if (input_.size() < input_floats) {
    // The new buffer is allocated before the old one is touched, so a failed allocation leaves
    // input_ and generation_ unchanged.
    cuda::nn::DeviceBuffer<float> grown(input_floats);
    replacing();
    if (keep_replaced != nullptr) keep_replaced->Keep(std::move(input_));
    input_ = std::move(grown);
  }
  if (arena_.arena.capacity_bytes() < need.reserve) {
    // Non-zero used bytes mean the previous pass still holds arena slots, which must not be freed
    // while its work may run.
    if (arena_.arena.used_bytes() != 0) {
      // The slots of the pass before: its work must have run first. When this call comes on another
      // stream, that pass's may be gone; a wait for the device covers its work all the same.
      detail::CountNeuralEngineHostWait();
      cuda::CheckCuda(stream == stream_ ? cudaStreamSynchronize(stream) : cudaDeviceSynchronize(),
                      "NeuralDemosaicWorkspace::EnsureCapacity wait");
      arena_.arena.Reset();
    }
    replacing();
    arena_.arena.Reserve(need.reserve);
  }
  if (!HoldsRgb(rgb_, need.out_h, need.out_w)) {
    const bool usable = !rgb_.empty() && rgb_.type() == CV_32FC3;
    // Each side grows to the larger of old and needed, so an old 100x200 image asked for 150x120
    // becomes 150x200.
    gpu::DeviceImage grown(std::max(usable ? rgb_.rows : 0, need.out_h), std::max(usable ? rgb_.cols : 0, need.out_w),
                           CV_32FC3);
    replacing();
    if (keep_replaced != nullptr) keep_replaced->Keep(rgb_);
    rgb_ = grown;
  }
  // Updated only after every step has succeeded.
  stream_ = stream;
}

void NeuralDemosaicWorkspace::BindExternal(float* input, size_t input_floats, void* scratch, size_t scratch_bytes,
                                           void* rgb, int rgb_rows, int rgb_cols) {
  // Everything is validated before the arena is rebound, so a rejected call changes nothing.
  if (input == nullptr || scratch == nullptr || rgb == nullptr || input_floats == 0 || scratch_bytes == 0 ||
      rgb_rows <= 0 || rgb_cols <= 0) {
    throw std::runtime_error("NeuralDemosaicWorkspace::BindExternal: null or empty region");
  }
  arena_.arena.BindExternalMemory(scratch, scratch_bytes);  // the only step that can refuse
  input_ = cuda::nn::DeviceBuffer<float>::Wrap(input, input_floats);
  // The row step is three 4-byte floats per column, e.g. 12000 bytes for 1000 columns.
  rgb_ = gpu::DeviceImage(rgb_rows, rgb_cols, CV_32FC3, rgb, static_cast<size_t>(rgb_cols) * 12);
  borrowed_ = true;
  // Bumped on every bind, even a rebind of the same regions.
  ++generation_;
}

void NeuralDemosaicWorkspace::ReleaseBorrowed() noexcept {
  if (!borrowed_) return;
  input_ = cuda::nn::DeviceBuffer<float>();
  arena_.arena.ReleaseDeviceMemory();
  rgb_ = gpu::DeviceImage();
  borrowed_ = false;
}

uint64_t NeuralDemosaicWorkspace::OwnedDeviceBytes() const {
  const uint64_t image = rgb_.empty() ? 0 : static_cast<uint64_t>(rgb_.rows) * rgb_.step;
  // 4 bytes per float of input; the image counts whole rows by step, padding included.
  return arena_.arena.capacity_bytes() + 4 * input_.size() + image;
}

}  // namespace varnix::CUDA
