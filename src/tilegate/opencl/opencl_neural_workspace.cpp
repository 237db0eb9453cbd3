/*
 * Grows a NeuralDemosaicWorkspace to fit one network input size. EnsureCapacity first derives the
 * per-slot activation bytes, the RGB output size and the 3-plane input bytes. It then allocates
 * only what is too small, into locals, so that a throw leaves the members untouched. The slots are
 * reserved last, the locals are then moved in, and `generation_` counts each growth.
 * OwnedDeviceBytes sums the three owned parts.
 */
#include "tilegate/opencl/opencl_neural_workspace.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace varnix::OpenCL {
namespace {

template <typename Net>
uint64_t SlotBytes(int height, int width) {
  // The network's estimate is split evenly between the two activation slots.
  return Net::EstimateWorkspaceBytes(height, width) / 2;
}

}  // namespace

void NeuralDemosaicWorkspace::EnsureCapacity(FalderaVariant variant, int height, int width) {
  const bool xtrans = variant == FalderaVariant::XTrans;
  const uint64_t slot_bytes =
      xtrans ? SlotBytes<opencl::XTransFaldera>(height, width) : SlotBytes<opencl::BayerFaldera>(height, width);
  // A zero estimate stands for a geometry the network rejects. It throws before anything is
  // allocated.
  if (slot_bytes == 0) throw std::runtime_error("OpenCL::NeuralDemosaicWorkspace::EnsureCapacity: invalid geometry");
  const int out_h =
      xtrans ? FalderaXTransSpec::OutputHeight(height, width) : FalderaBayerSpec::OutputHeight(height, width);
  const int out_w =
      xtrans ? FalderaXTransSpec::OutputWidth(width, height) : FalderaBayerSpec::OutputWidth(width, height);
  // Three float planes. For example, 100 x 100 needs 3 * 4 * 10000 = 120000 bytes.
  const uint64_t input_bytes = 3 * sizeof(float) * static_cast<uint64_t>(height) * static_cast<uint64_t>(width);

  // Everything new is allocated before anything is replaced, the slots (which grow as one) last.
  const char* what = "OpenCL::NeuralDemosaicWorkspace::EnsureCapacity";
  opencl::ClDeviceBuffer input;
  if (input_.bytes() < input_bytes) input = opencl::ClDeviceBuffer(input_bytes, what);
  OpenClFloatImage rgb;
  if (rgb_.height() < out_h || rgb_.width() < out_w) {
    // The maximum per axis means neither side shrinks. For example, an image of 200 x 100 asked
    // for 100 x 150 becomes 200 x 150.
    rgb = OpenClFloatImage(std::max(out_w, rgb_.width()), std::max(out_h, rgb_.height()), 3, what);
  }
  // Evaluated before Reserve changes slot_bytes(). An empty local means that part needed no
  // growth.
  const bool grows = slots_.slot_bytes() < slot_bytes || !input.empty() || !rgb.empty();
  // If this throws, the new locals are discarded and the members stay as they were.
  slots_.Reserve(slot_bytes);
  if (!input.empty()) input_ = std::move(input);
  if (!rgb.empty()) rgb_ = std::move(rgb);
  if (grows) ++generation_;
}

uint64_t NeuralDemosaicWorkspace::OwnedDeviceBytes() const {
  return input_.bytes() + slots_.device_bytes() + rgb_.device_bytes();
}

}  // namespace varnix::OpenCL
