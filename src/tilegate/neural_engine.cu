// The engine's entry points and the kernels that turn a CFA image into the networks' 3-plane input.
#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>

#include "faldera/faldera_profiler.h"
#include "include/gpu/cuda_portability.h"
#include "include/gpu/gpu_device_memory.h"
#include "include/gpu/stream_keep_alive.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_tile_policy.h"
#include "tilegate/reflect101.h"

namespace varnix::CUDA {
namespace {

using cuda::nn::DeviceTensor;
using detail::Reflect101;

constexpr int kBlockSide = 16;
constexpr int kTileOutput = 1024;

// Atomic, so synchronous calls on several threads count every wait.
std::atomic<uint64_t> g_neural_engine_host_sync_count{0};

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

// The colour is that of the source pixel actually read, so mirrored pixels keep their own colour.
__global__ void PackReflectPaddedCfaTileKernel(cv::cuda::PtrStepSz<float> cfa, int origin_x, int origin_y,
                                               RawCfaPattern pattern, float* tensor, int tile_height, int tile_width) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= tile_width || y >= tile_height) return;
  const int sx = Reflect101(static_cast<int64_t>(origin_x) + x, cfa.cols);
  const int sy = Reflect101(static_cast<int64_t>(origin_y) + y, cfa.rows);
  StorePlanes(tensor, static_cast<int64_t>(tile_height) * tile_width, static_cast<int64_t>(y) * tile_width + x,
              RgbColorAt(pattern, sy, sx), cfa.ptr(sy)[sx]);
}

__global__ void CopyReflectPaddedCfaKernel(cv::cuda::PtrStepSz<float> src, int roi_x, int roi_y,
                                           cv::cuda::PtrStepSz<float> dst) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= dst.cols || y >= dst.rows) return;
  dst.ptr(y)[x] = src.ptr(Reflect101(static_cast<int64_t>(roi_y) + y, src.rows))[Reflect101(
      static_cast<int64_t>(roi_x) + x, src.cols)];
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
  pool.arena.Reserve(Net::EstimateWorkspaceBytes(static_cast<int>(input.shape[2]), static_cast<int>(input.shape[3]), 1));
  net.ForwardHwcChannelsLast(input, rgb.ptr<float>(), rgb.step, pool, stream, decode_output_gamma);
}

void WaitForNeuralEngineCompletion(gpu::DeviceStream* stream, const char* label) {
  g_neural_engine_host_sync_count.fetch_add(1, std::memory_order_relaxed);
  if (stream != nullptr) {
    stream->waitForCompletion();
  } else {
    cuda::CheckCuda(cudaDeviceSynchronize(), label);
  }
}

FalderaVariant VariantOf(const RawCfaPattern& pattern) {
  return pattern.kind == RawCfaKind::XTrans ? FalderaVariant::XTrans : FalderaVariant::Bayer;
}

// Loads the pattern's network into the cache; false (with the cache's text in `result`) on failure.
bool EnsureNetwork(const NeuralDemosaicOptions& options, const RawCfaPattern& pattern, cudaStream_t stream,
                   NeuralDemosaicResult& result, FalderaModelCache*& cache) {
  cache = options.cache != nullptr ? options.cache : &FalderaModelCache::Instance();
  if (cache->EnsureLoaded(VariantOf(pattern), {options.model_dir, stream})) return true;
  result.error = cache->LastError();
  return false;
}

void RunNetwork(const FalderaModelCache& cache, const RawCfaPattern& pattern, const DeviceTensor& input,
                gpu::DeviceImage& rgb, cuda::nn::WorkspacePool& pool, cudaStream_t stream, bool decode_output_gamma) {
  if (VariantOf(pattern) == FalderaVariant::XTrans) {
    RunModelHwc(cache.XTrans(), input, rgb, pool, stream, decode_output_gamma);
  } else {
    RunModelHwc(cache.Bayer(), input, rgb, pool, stream, decode_output_gamma);
  }
}

// A wrapper's call with a workspace of its own when the caller gave none, then one host wait.
template <typename Enqueue>
NeuralDemosaicResult RunSynchronously(const NeuralDemosaicOptions& options, gpu::DeviceStream* stream,
                                      const char* wait_label, Enqueue enqueue) {
  NeuralDemosaicWorkspace local;
  NeuralDemosaicOptions own = options;
  if (own.workspace == nullptr) own.workspace = &local;
  NeuralDemosaicResult result = enqueue(own);
  if (!result.ok) return result;
  try {
    WaitForNeuralEngineCompletion(stream, wait_label);
  } catch (const std::exception& error) {
    return {false, 0, error.what()};
  }
  return result;  // rgb_out keeps the local workspace's image alive through its reference count
}

}  // namespace

NeuralDemosaicResult EnqueueDemosaicWithNeuralEngine(const gpu::DeviceImage& cfa, const RawCfaPattern& pattern,
                                                     gpu::DeviceImage& rgb_out, gpu::DeviceStream* stream,
                                                     const NeuralDemosaicOptions& options) {
  NeuralDemosaicResult result;
  if (options.workspace == nullptr) {
    result.error =
        "EnqueueDemosaicWithNeuralEngine requires options.workspace (async buffers must outlive enqueued work)";
    return result;
  }
  try {
    if (!IsCfaImage(cfa)) throw std::runtime_error("Neural Engine requires a non-empty CV_32FC1 CFA image");
    const int rows = cfa.rows - cfa.rows % 2;
    const int cols = cfa.cols - cfa.cols % 2;
    const bool xtrans = VariantOf(pattern) == FalderaVariant::XTrans;
    if (rows < (xtrans ? 20 : 36) || cols < (xtrans ? 20 : 36)) {
      throw std::runtime_error(xtrans ? "Neural Engine X-Trans input is smaller than student minimum"
                                      : "Neural Engine Bayer input is smaller than student minimum");
    }
    const int out_h = xtrans ? XTransFaldera::OutputHeight(rows, cols) : BayerFaldera::OutputHeight(rows, cols);
    const int out_w = xtrans ? XTransFaldera::OutputWidth(cols, rows) : BayerFaldera::OutputWidth(cols, rows);
    if (out_h < 1 || out_w < 1) throw std::runtime_error("Neural Engine input produces empty RGB output");
    result.output_offset = (rows - out_h) / 2;

    const cudaStream_t cuda_stream = Handle(stream);
    FalderaModelCache* cache = nullptr;
    if (!EnsureNetwork(options, pattern, cuda_stream, result, cache)) return result;
    NeuralDemosaicWorkspace& workspace = *options.workspace;
    gpu::StreamKeepAlive keep(cuda_stream);
    workspace.EnsureCapacity(VariantOf(pattern), rows, cols, static_cast<size_t>(rows) * cols * 3, &keep);
    DeviceTensor input = DeviceTensor::Contiguous(workspace.input_buffer().data(), {1, 3, rows, cols});
    PackCfaMosaic(cfa(cv::Rect(0, 0, cols, rows)), input, pattern, cuda_stream);
    RunNetwork(*cache, pattern, input, workspace.rgb_buffer(), workspace.activation_workspace(), cuda_stream, false);
    rgb_out = workspace.rgb_buffer();
    result.ok = true;
    result.error.clear();
  } catch (const std::exception& error) {
    result.ok = false;
    result.error = error.what();
  }
  return result;
}

NeuralDemosaicResult DemosaicWithNeuralEngine(const gpu::DeviceImage& cfa, const RawCfaPattern& pattern,
                                              gpu::DeviceImage& rgb_out, gpu::DeviceStream* stream,
                                              const NeuralDemosaicOptions& options) {
  return RunSynchronously(options, stream, "DemosaicWithNeuralEngine sync", [&](const NeuralDemosaicOptions& own) {
    return EnqueueDemosaicWithNeuralEngine(cfa, pattern, rgb_out, stream, own);
  });
}

NeuralDemosaicResult EnqueueDemosaicStudentTileWithNeuralEngine(const gpu::DeviceImage& cfa, cv::Point origin,
                                                                const RawCfaPattern& pattern,
                                                                gpu::DeviceImage& rgb_out, gpu::DeviceStream* stream,
                                                                const NeuralDemosaicOptions& options) {
  NeuralDemosaicResult result;
  if (options.workspace == nullptr) {
    result.error = "EnqueueDemosaicStudentTileWithNeuralEngine requires options.workspace (async buffers must "
                   "outlive enqueued work)";
    return result;
  }
  try {
    if (!IsCfaImage(cfa)) throw std::runtime_error("Student tile Neural Engine requires non-empty CV_32FC1 CFA");
    const varnix::detail::NeuralTilePolicy policy = VariantOf(pattern) == FalderaVariant::XTrans
                                                ? varnix::detail::MakeXTransStudentTilePolicy()
                                                : varnix::detail::MakeBayerStudentTilePolicy();
    result.output_offset = policy.tile_border.width;
    if (origin.x % policy.cfa_period != 0 || origin.y % policy.cfa_period != 0) {
      throw std::runtime_error("Student tile input origin is not CFA-period aligned (phase-unsafe)");
    }
    const cudaStream_t cuda_stream = Handle(stream);
    FalderaModelCache* cache = nullptr;
    if (!EnsureNetwork(options, pattern, cuda_stream, result, cache)) return result;
    const int tile_h = policy.tile_input.height;
    const int tile_w = policy.tile_input.width;
    NeuralDemosaicWorkspace& workspace = *options.workspace;
    gpu::StreamKeepAlive keep(cuda_stream);
    workspace.EnsureCapacity(VariantOf(pattern), tile_h, tile_w, static_cast<size_t>(tile_h) * tile_w * 3, &keep);
    DeviceTensor input = DeviceTensor::Contiguous(workspace.input_buffer().data(), {1, 3, tile_h, tile_w});
    FalderaProfiler* const profiler = ActiveFalderaProfiler();
    if (profiler != nullptr) {
      profiler->NoteTile();
      profiler->BeginRange(FalderaProfileRange::ReflectPadPack, cuda_stream);
    }
    PackReflectPaddedCfaTile(cfa, origin, pattern, input, tile_h, tile_w, stream);
    if (profiler != nullptr) profiler->EndRange(FalderaProfileRange::ReflectPadPack, cuda_stream);
    gpu::DeviceImage& rgb = workspace.rgb_buffer();
    if (rgb.rows < kTileOutput || rgb.cols < kTileOutput) {
      throw std::runtime_error("Student tile RGB buffer smaller than owned export");
    }
    gpu::DeviceImage region = rgb(cv::Rect(0, 0, kTileOutput, kTileOutput));
    RunNetwork(*cache, pattern, input, region, workspace.activation_workspace(), cuda_stream, true);
    rgb_out = region;
    result.ok = true;
    result.error.clear();
  } catch (const std::exception& error) {
    result.ok = false;
    result.error = error.what();
  }
  return result;
}

NeuralDemosaicResult DemosaicStudentTileWithNeuralEngine(const gpu::DeviceImage& cfa, cv::Point origin,
                                                         const RawCfaPattern& pattern, gpu::DeviceImage& rgb_out,
                                                         gpu::DeviceStream* stream,
                                                         const NeuralDemosaicOptions& options) {
  return RunSynchronously(options, stream, "DemosaicStudentTileWithNeuralEngine sync",
                          [&](const NeuralDemosaicOptions& own) {
                            return EnqueueDemosaicStudentTileWithNeuralEngine(cfa, origin, pattern, rgb_out, stream,
                                                                              own);
                          });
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
  cuda::CheckCuda(gpu::launch(PackReflectPaddedCfaTileKernel, GridOver(tile_width, tile_height),
                              dim3(kBlockSide, kBlockSide), 0, Handle(stream),
                              static_cast<cv::cuda::PtrStepSz<float>>(cfa), origin.x, origin.y, pattern, input.data,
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

uint64_t NeuralEngineHostSyncCountForTest() { return g_neural_engine_host_sync_count.load(); }

void ResetNeuralEngineHostSyncCountForTest() { g_neural_engine_host_sync_count.store(0); }

}  // namespace varnix::CUDA
