// The engine's entry points and the kernels that turn a CFA image into the networks' 3-plane input.
#include <exception>
#include <stdexcept>
#include <string>

#include "faldera/faldera_profiler.h"
#include "include/gpu/cuda_portability.h"
#include "include/gpu/gpu_device_memory.h"
#include "include/gpu/stream_keep_alive.h"
#include "tilegate/cfa_mirror.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_engine_host_waits.h"
#include "tilegate/neural_engine_plan.h"

namespace varnix::CUDA {
namespace {

using cuda::nn::DeviceTensor;
using varnix::detail::GuardedEnqueue;
using varnix::detail::MirrorInPhase;
using varnix::detail::NeuralFramePlan;
using varnix::detail::NeuralTilePolicy;
using varnix::detail::PlanNeuralWholeFrame;
using varnix::detail::Reflect101;
using varnix::detail::RequirePhaseSafeTileOrigin;
using varnix::detail::RunNeuralEngineSynchronously;
using varnix::detail::StudentTilePolicyOf;
namespace engine_messages = varnix::detail::engine_messages;

constexpr int kBlockSide = 16;

// Plane k of the [1, 3, rows, cols] tensor at (y, x) holds `value` for k = colour, 0 otherwise.
__device__ __forceinline__ void StorePlanes(float* tensor, int64_t plane, int64_t offset, int colour, float value) {
  for (int k = 0; k < 3; ++k) tensor[k * plane + offset] = k == colour ? value : 0.0f;
}

__global__ void PackCfaMosaicKernel(cv::cuda::PtrStepSz<float> cfa, float* tensor, RawCfaPattern pattern) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= cfa.cols || y >= cfa.rows) return;
  StorePlanes(tensor, static_cast<int64_t>(cfa.rows) * cfa.cols, static_cast<int64_t>(y) * cfa.cols + x,
              RgbColorAt(pattern, y, x), cfa.ptr(y)[x]);
}

// Beyond the image the pixel read is mirrored in the filter phase, so the network sees its training
// pattern everywhere. The colour is that of the source pixel actually read, which differs from the tile
// position's only on an image side shorter than the period.
__global__ void PackReflectPaddedCfaTileKernel(cv::cuda::PtrStepSz<float> cfa, int origin_x, int origin_y,
                                               RawCfaPattern pattern, float* tensor, int tile_height, int tile_width) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= tile_width || y >= tile_height) return;
  const int period = CfaPeriod(pattern.kind);
  const int sx = MirrorInPhase(static_cast<int64_t>(origin_x) + x, cfa.cols, period);
  const int sy = MirrorInPhase(static_cast<int64_t>(origin_y) + y, cfa.rows, period);
  StorePlanes(tensor, static_cast<int64_t>(tile_height) * tile_width, static_cast<int64_t>(y) * tile_width + x,
              RgbColorAt(pattern, sy, sx), cfa.ptr(sy)[sx]);
}

__global__ void CopyReflectPaddedCfaKernel(cv::cuda::PtrStepSz<float> src, int roi_x, int roi_y,
                                           cv::cuda::PtrStepSz<float> dst) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= dst.cols || y >= dst.rows) return;
  dst.ptr(y)[x] = src.ptr(
      Reflect101(static_cast<int64_t>(roi_y) + y, src.rows))[Reflect101(static_cast<int64_t>(roi_x) + x, src.cols)];
}

dim3 GridOver(int width, int height) {
  return dim3((width + kBlockSide - 1) / kBlockSide, (height + kBlockSide - 1) / kBlockSide);
}

cudaStream_t Handle(gpu::DeviceStream* stream) { return stream != nullptr ? gpu::StreamHandle(*stream) : nullptr; }

bool IsCfaImage(const gpu::DeviceImage& image) { return !image.empty() && image.type() == CV_32FC1; }

void PackCfaMosaic(const gpu::DeviceImage& cfa, DeviceTensor& input, const RawCfaPattern& pattern,
                   cudaStream_t stream) {
  cuda::CheckCuda(gpu::launch(PackCfaMosaicKernel, GridOver(cfa.cols, cfa.rows), dim3(kBlockSide, kBlockSide), 0,
                              stream, static_cast<cv::cuda::PtrStepSz<float>>(cfa), input.data, pattern),
                  "PackCfaMosaicKernel launch");
}

template <typename Net>
void RunModelHwc(const Net& net, const DeviceTensor& input, gpu::DeviceImage& rgb, cuda::nn::WorkspacePool& pool,
                 cudaStream_t stream, bool decode_output_gamma) {
  pool.arena.Reserve(
      Net::EstimateWorkspaceBytes(static_cast<int>(input.shape[2]), static_cast<int>(input.shape[3]), 1));
  net.ForwardHwcChannelsLast(input, rgb.ptr<float>(), rgb.step, pool, stream, decode_output_gamma);
}

void WaitForNeuralEngineCompletion(gpu::DeviceStream* stream, const char* label) {
  detail::CountNeuralEngineHostWait();
  if (stream != nullptr) {
    stream->waitForCompletion();
  } else {
    cuda::CheckCuda(cudaDeviceSynchronize(), label);
  }
}

// Loads the pattern's network into the cache; false (with the cache's text in `result`) on failure.
bool EnsureNetwork(const NeuralDemosaicOptions& options, const RawCfaPattern& pattern, cudaStream_t stream,
                   NeuralDemosaicResult& result, FalderaModelCache*& cache) {
  cache = options.cache != nullptr ? options.cache : &FalderaModelCache::Instance();
  if (cache->EnsureLoaded(VariantOf(pattern.kind), {options.model_dir, stream})) return true;
  result.error = cache->LastError();
  return false;
}

void RunNetwork(const FalderaModelCache& cache, const RawCfaPattern& pattern, const DeviceTensor& input,
                gpu::DeviceImage& rgb, cuda::nn::WorkspacePool& pool, cudaStream_t stream, bool decode_output_gamma) {
  if (VariantOf(pattern.kind) == FalderaVariant::XTrans) {
    RunModelHwc(cache.XTrans(), input, rgb, pool, stream, decode_output_gamma);
  } else {
    RunModelHwc(cache.Bayer(), input, rgb, pool, stream, decode_output_gamma);
  }
}

}  // namespace

NeuralDemosaicResult EnqueueDemosaicWithNeuralEngine(const gpu::DeviceImage& cfa, const RawCfaPattern& pattern,
                                                     gpu::DeviceImage& rgb_out, gpu::DeviceStream* stream,
                                                     const NeuralDemosaicOptions& options) {
  return GuardedEnqueue(options, engine_messages::kWholeFrameWithoutWorkspace, [&](NeuralDemosaicResult& result) {
    if (!IsCfaImage(cfa)) throw std::runtime_error(engine_messages::kWholeFrameNotCfa);
    const NeuralFramePlan plan = PlanNeuralWholeFrame(pattern, cfa.rows, cfa.cols);
    result.output_offset = plan.output_offset;
    const cudaStream_t cuda_stream = Handle(stream);
    FalderaModelCache* cache = nullptr;
    if (!EnsureNetwork(options, pattern, cuda_stream, result, cache)) return;
    NeuralDemosaicWorkspace& workspace = *options.workspace;
    gpu::StreamKeepAlive keep(cuda_stream);
    workspace.EnsureCapacity(VariantOf(pattern.kind), plan.rows, plan.cols,
                             static_cast<size_t>(plan.rows) * plan.cols * 3, cuda_stream, &keep);
    DeviceTensor input = DeviceTensor::Contiguous(workspace.input_buffer().data(), {1, 3, plan.rows, plan.cols});
    PackCfaMosaic(cfa(cv::Rect(0, 0, plan.cols, plan.rows)), input, pattern, cuda_stream);
    RunNetwork(*cache, pattern, input, workspace.rgb_buffer(), workspace.activation_workspace(), cuda_stream, false);
    rgb_out = workspace.rgb_buffer();
    result.ok = true;
  });
}

NeuralDemosaicResult DemosaicWithNeuralEngine(const gpu::DeviceImage& cfa, const RawCfaPattern& pattern,
                                              gpu::DeviceImage& rgb_out, gpu::DeviceStream* stream,
                                              const NeuralDemosaicOptions& options) {
  return RunNeuralEngineSynchronously(
      options,
      [&](const NeuralDemosaicOptions& own) {
        return EnqueueDemosaicWithNeuralEngine(cfa, pattern, rgb_out, stream, own);
      },
      [&] { WaitForNeuralEngineCompletion(stream, "DemosaicWithNeuralEngine sync"); });
}

NeuralDemosaicResult EnqueueDemosaicStudentTileWithNeuralEngine(const gpu::DeviceImage& cfa, cv::Point origin,
                                                                const RawCfaPattern& pattern, gpu::DeviceImage& rgb_out,
                                                                gpu::DeviceStream* stream,
                                                                const NeuralDemosaicOptions& options) {
  return GuardedEnqueue(options, engine_messages::kStudentTileWithoutWorkspace, [&](NeuralDemosaicResult& result) {
    if (!IsCfaImage(cfa)) throw std::runtime_error(engine_messages::kStudentTileNotCfa);
    const NeuralTilePolicy policy = StudentTilePolicyOf(pattern.kind);
    result.output_offset = policy.tile_border.width;
    RequirePhaseSafeTileOrigin(policy, origin);
    const cudaStream_t cuda_stream = Handle(stream);
    FalderaModelCache* cache = nullptr;
    if (!EnsureNetwork(options, pattern, cuda_stream, result, cache)) return;
    const int tile_h = policy.tile_input.height;
    const int tile_w = policy.tile_input.width;
    NeuralDemosaicWorkspace& workspace = *options.workspace;
    gpu::StreamKeepAlive keep(cuda_stream);
    workspace.EnsureCapacity(VariantOf(pattern.kind), tile_h, tile_w, static_cast<size_t>(tile_h) * tile_w * 3,
                             cuda_stream, &keep);
    DeviceTensor input = DeviceTensor::Contiguous(workspace.input_buffer().data(), {1, 3, tile_h, tile_w});
    if (FalderaProfiler* const profiler = ActiveFalderaProfiler()) profiler->NoteTile();
    FalderaProfiledRange pack_range(FalderaProfileRange::ReflectPadPack, cuda_stream);
    PackReflectPaddedCfaTile(cfa, origin, pattern, input, tile_h, tile_w, stream);
    pack_range.End();
    gpu::DeviceImage& rgb = workspace.rgb_buffer();
    if (rgb.rows < policy.tile_output.height || rgb.cols < policy.tile_output.width) {
      throw std::runtime_error("Student tile RGB buffer smaller than owned export");
    }
    gpu::DeviceImage region = rgb(cv::Rect(0, 0, policy.tile_output.width, policy.tile_output.height));
    RunNetwork(*cache, pattern, input, region, workspace.activation_workspace(), cuda_stream, true);
    rgb_out = region;
    result.ok = true;
  });
}

NeuralDemosaicResult DemosaicStudentTileWithNeuralEngine(const gpu::DeviceImage& cfa, cv::Point origin,
                                                         const RawCfaPattern& pattern, gpu::DeviceImage& rgb_out,
                                                         gpu::DeviceStream* stream,
                                                         const NeuralDemosaicOptions& options) {
  return RunNeuralEngineSynchronously(
      options,
      [&](const NeuralDemosaicOptions& own) {
        return EnqueueDemosaicStudentTileWithNeuralEngine(cfa, origin, pattern, rgb_out, stream, own);
      },
      [&] { WaitForNeuralEngineCompletion(stream, "DemosaicStudentTileWithNeuralEngine sync"); });
}

void PackReflectPaddedCfaTile(const gpu::DeviceImage& cfa, cv::Point origin, const RawCfaPattern& pattern,
                              DeviceTensor& input, int tile_height, int tile_width, gpu::DeviceStream* stream) {
  if (!IsCfaImage(cfa)) throw std::runtime_error("PackReflectPaddedCfaTile requires non-empty CV_32FC1 CFA");
  if (tile_height < 1 || tile_width < 1) throw std::runtime_error("PackReflectPaddedCfaTile: invalid tile size");
  if (input.rank != 4 || input.data == nullptr || !input.IsContiguous()) {
    throw std::runtime_error("PackReflectPaddedCfaTile: input_tensor must be contiguous NCHW");
  }
  if (input.shape[0] != 1 || input.shape[1] != 3 || input.shape[2] != tile_height || input.shape[3] != tile_width) {
    throw std::runtime_error("PackReflectPaddedCfaTile: input_tensor shape must be [1,3,H,W]");
  }
  cuda::CheckCuda(
      gpu::launch(PackReflectPaddedCfaTileKernel, GridOver(tile_width, tile_height), dim3(kBlockSide, kBlockSide), 0,
                  Handle(stream), static_cast<cv::cuda::PtrStepSz<float>>(cfa), origin.x, origin.y, pattern, input.data,
                  tile_height, tile_width),
      "PackReflectPaddedCfaTileKernel launch");
}

void CopyReflectPaddedCfa(const gpu::DeviceImage& src, const cv::Rect& roi, gpu::DeviceImage& dst,
                          gpu::DeviceStream* stream) {
  if (!IsCfaImage(src) || !IsCfaImage(dst)) {
    throw std::runtime_error("CopyReflectPaddedCfa requires non-empty CV_32FC1 matrices");
  }
  cuda::CheckCuda(gpu::launch(CopyReflectPaddedCfaKernel, GridOver(dst.cols, dst.rows), dim3(kBlockSide, kBlockSide), 0,
                              Handle(stream), static_cast<cv::cuda::PtrStepSz<float>>(src), roi.x, roi.y,
                              static_cast<cv::cuda::PtrStepSz<float>>(dst)),
                  "CopyReflectPaddedCfaKernel launch");
}

}  // namespace varnix::CUDA
