// Demosaics a mosaic file with the shipped networks, for the quality evaluation (training/evaluate.py): the
// input is a one-channel linear mosaic in the training phase (height x width float32); the output is the
// linear RGB of the networks' window (out_h x out_w x 3 float32), whose size goes to stdout. The neural
// demosaic engine runs it as a raw frame goes through it (PrepareNeuralEngineCfa, DemosaicWithNeuralEngine,
// FinishNeuralEngineRgb): by default the CUDA engine, with "opencl" the OpenCL engine (NeuralDemosaicOpenCl,
// the process's OpenCL device: VARNIX_OPENCL_DEVICE=pthread on PoCL).
//
//   faldera_demosaic_file <bayer|xtrans> <mosaic.f32> <width> <height> <rgb.f32> [engine|opencl]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "opencl/context/devicore.h"
#include "opencl/programs/opencl_runtime.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_engine_cfa.h"
#include "tilegate/opencl/opencl_neural_engine.h"

namespace {

using varnix::RawCfaKind;

// Reads exactly count floats in native byte order; a short or missing file throws, naming the
// count and the path.
std::vector<float> ReadFloats(const char* path, size_t count) {
  std::vector<float> values(count);
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)))) {
    throw std::runtime_error(std::string("cannot read ") + std::to_string(count) + " floats from " + path);
  }
  return values;
}

// The two size calls take width and height in opposite orders.
template <typename Net>
void OutputSize(int width, int height, int* out_w, int* out_h) {
  *out_h = Net::OutputHeight(height, width);
  *out_w = Net::OutputWidth(width, height);
}

// The preparation must find the mosaic in the training phase with even sides, and the output window must
// be centred in the frame: evaluate.py places it there.
void RequireTrainingPhase(const varnix::NeuralEngineCfaPrep& prep, int width, int height) {
  if (!prep.ok) throw std::runtime_error(prep.error);
  // A nonzero offset or a changed size means the preparation shifted or trimmed the mosaic, so the
  // output would no longer line up with what the caller expects.
  if (prep.offset_x != 0 || prep.offset_y != 0 || prep.width != width || prep.height != height) {
    throw std::runtime_error("the mosaic is not in the training phase or has odd sides");
  }
}

void RequireCentred(int output_offset, int out_w, int out_h, int width, int height) {
  // A width of 100 with out_w 80 needs output_offset 10 on both axes; the same offset is used for
  // height and width.
  if (2 * output_offset + out_h != height || 2 * output_offset + out_w != width) {
    throw std::runtime_error("the engine's output window is not centred in the frame");
  }
}

// The mosaic is taken by value so its data is writable for the cv::Mat, which wraps that storage
// without copying.
std::vector<float> DemosaicWithEngine(RawCfaKind kind, std::vector<float> mosaic, int width, int height, int* out_w,
                                      int* out_h) {
  const varnix::gpu::DeviceImage cfa(cv::Mat(height, width, CV_32FC1, mosaic.data()));
  varnix::gpu::DeviceImage prepared;
  const varnix::NeuralEngineCfaPrep prep =
      varnix::PrepareNeuralEngineCfa(cfa, varnix::FalderaTrainingPattern(kind), prepared, nullptr);
  RequireTrainingPhase(prep, width, height);
  varnix::gpu::DeviceImage rgb;
  const varnix::CUDA::NeuralDemosaicResult result =
      varnix::CUDA::DemosaicWithNeuralEngine(prepared, prep.pattern, rgb, nullptr, {});
  if (!result.ok) throw std::runtime_error(result.error);
  // Finishing runs in place before the download, in the same order a raw frame takes.
  varnix::FinishNeuralEngineRgb(rgb, nullptr);
  // On this path the output size comes from the network class for the kind, not from rgb's own
  // size.
  if (kind == RawCfaKind::Bayer) {
    OutputSize<varnix::BayerFaldera>(width, height, out_w, out_h);
  } else {
    OutputSize<varnix::XTransFaldera>(width, height, out_w, out_h);
  }
  RequireCentred(result.output_offset, *out_w, *out_h, width, height);
  cv::Mat host;
  // Only the top-left window is downloaded; copying row by row through ptr handles any row step of
  // host, each row giving out_w*3 floats.
  rgb(cv::Rect(0, 0, *out_w, *out_h)).download(host);
  std::vector<float> out;
  for (int y = 0; y < *out_h; ++y) out.insert(out.end(), host.ptr<float>(y), host.ptr<float>(y) + *out_w * 3);
  return out;
}

std::vector<float> DemosaicWithOpenClEngine(RawCfaKind kind, const std::vector<float>& mosaic, int width, int height,
                                            int* out_w, int* out_h) {
  // Initialises the OpenCL runtime on each call; main makes only one call.
  varnix::InitializeOpenClRuntime(varnix::OpenClInitializationOptions{});
  varnix::opencl::ClDeviceBuffer buffer(mosaic.size() * sizeof(float), "mosaic");
  buffer.Write(mosaic.data(), mosaic.size(), "mosaic");
  varnix::OpenCL::OpenClFloatImage prepared;
  const varnix::NeuralEngineCfaPrep prep =
      varnix::OpenCL::PrepareNeuralEngineCfa({buffer.get(), width, height, 1, static_cast<int64_t>(width) * 4},
                                             varnix::FalderaTrainingPattern(kind), prepared);
  RequireTrainingPhase(prep, width, height);
  varnix::OpenCL::OpenClFloatImage rgb;
  const varnix::OpenCL::NeuralDemosaicResult result =
      varnix::OpenCL::DemosaicWithNeuralEngine(prepared.view(), prep.pattern, rgb, {});
  if (!result.ok) throw std::runtime_error(result.error);
  varnix::OpenCL::FinishNeuralEngineRgb(rgb.view());
  *out_h = rgb.height();
  *out_w = rgb.width();
  RequireCentred(result.output_offset, *out_w, *out_h, width, height);
  std::vector<float> out(static_cast<size_t>(*out_h) * *out_w * 3);
  const size_t origin[3] = {0, 0, 0};
  // The region width is in bytes: out_w pixels times 3 channels times 4 bytes. The destination
  // pitch equal to region[0] packs rows with no gaps, and CL_TRUE makes the read complete before
  // returning.
  const size_t region[3] = {static_cast<size_t>(*out_w) * 12, static_cast<size_t>(*out_h), 1};
  if (clEnqueueReadBufferRect(varnix::Devicore::Instance().Queue(), rgb.buffer(), CL_TRUE, origin, origin, region,
                              static_cast<size_t>(rgb.row_pitch()), 0, region[0], 0, out.data(), 0, nullptr,
                              nullptr) != CL_SUCCESS) {
    throw std::runtime_error("download failed");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // With six arguments the backend defaults to "engine"; a seventh must name one of the two.
  const std::string backend = argc == 7 ? argv[6] : "engine";
  if ((argc != 6 && argc != 7) || (backend != "engine" && backend != "opencl")) {
    std::fprintf(stderr, "usage: %s <bayer|xtrans> <mosaic.f32> <width> <height> <rgb.f32> [engine|opencl]\n", argv[0]);
    return 2;
  }
  try {
    const std::string variant = argv[1];
    // atoi gives 0 for non-numeric text, which the size check below rejects.
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    if ((variant != "bayer" && variant != "xtrans") || width <= 0 || height <= 0) {
      throw std::runtime_error("bad variant or size");
    }
    // The product is formed in size_t so large sizes do not overflow int.
    const std::vector<float> mosaic = ReadFloats(argv[2], static_cast<size_t>(width) * height);
    const RawCfaKind kind = variant == "bayer" ? RawCfaKind::Bayer : RawCfaKind::XTrans;
    int out_w = 0;
    int out_h = 0;
    const std::vector<float> rgb = backend == "opencl"
                                       ? DemosaicWithOpenClEngine(kind, mosaic, width, height, &out_w, &out_h)
                                       : DemosaicWithEngine(kind, mosaic, width, height, &out_w, &out_h);
    std::ofstream out(argv[5], std::ios::binary);
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size() * sizeof(float)));
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[5]);
    // Height comes first, matching the out_h x out_w x 3 layout of the file.
    std::printf("%d %d\n", out_h, out_w);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "faldera_demosaic_file: %s\n", error.what());
    // Any runtime failure exits with 1, while usage errors exit with 2.
    return 1;
  }
}
