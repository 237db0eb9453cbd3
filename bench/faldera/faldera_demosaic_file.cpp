// Demosaics a mosaic file with the shipped networks, for the quality evaluation (training/evaluate.py): the
// input is a one-channel linear mosaic in the training phase (height x width float32); the output is the
// linear RGB of the networks' window (out_h x out_w x 3 float32), whose size goes to stdout. By default the
// neural demosaic engine runs it as a raw frame goes through it (PrepareNeuralEngineCfa,
// DemosaicWithNeuralEngine, FinishNeuralEngineRgb); "opencl" runs the OpenCL networks (NeuralDemosaicOpenCl,
// the process's OpenCL device: VARNIX_OPENCL_DEVICE=pthread on PoCL) on the mosaic's colour planes, with the
// gamma encoding done here and the decode fused into the network.
//
//   faldera_demosaic_file <bayer|xtrans> <mosaic.f32> <width> <height> <rgb.f32> [engine|opencl]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "opencl/context/devicore.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_engine_cfa.h"
#include "tilegate/opencl/opencl_faldera_model_cache.h"

namespace {

using varnix::RawCfaKind;

std::vector<float> ReadFloats(const char* path, size_t count) {
  std::vector<float> values(count);
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)))) {
    throw std::runtime_error(std::string("cannot read ") + std::to_string(count) + " floats from " + path);
  }
  return values;
}

template <typename Net>
void OutputSize(int width, int height, int* out_w, int* out_h) {
  *out_h = Net::OutputHeight(height, width);
  *out_w = Net::OutputWidth(width, height);
}

std::vector<float> DemosaicWithEngine(RawCfaKind kind, std::vector<float> mosaic, int width, int height, int* out_w,
                                      int* out_h) {
  const varnix::gpu::DeviceImage cfa(cv::Mat(height, width, CV_32FC1, mosaic.data()));
  varnix::gpu::DeviceImage prepared;
  const varnix::NeuralEngineCfaPrep prep =
      varnix::PrepareNeuralEngineCfa(cfa, varnix::FalderaTrainingPattern(kind), prepared, nullptr);
  if (!prep.ok) throw std::runtime_error(prep.error);
  if (prep.offset_x != 0 || prep.offset_y != 0 || prep.width != width || prep.height != height) {
    throw std::runtime_error("the mosaic is not in the training phase or has odd sides");
  }
  varnix::gpu::DeviceImage rgb;
  const varnix::CUDA::NeuralDemosaicResult result =
      varnix::CUDA::DemosaicWithNeuralEngine(prepared, prep.pattern, rgb, nullptr, {});
  if (!result.ok) throw std::runtime_error(result.error);
  varnix::FinishNeuralEngineRgb(rgb, nullptr);
  if (kind == RawCfaKind::Bayer) {
    OutputSize<varnix::BayerFaldera>(width, height, out_w, out_h);
  } else {
    OutputSize<varnix::XTransFaldera>(width, height, out_w, out_h);
  }
  // evaluate.py centres the window in the frame.
  if (2 * result.output_offset + *out_h != height || 2 * result.output_offset + *out_w != width) {
    throw std::runtime_error("the engine's output window is not centred in the frame");
  }
  cv::Mat host;
  rgb(cv::Rect(0, 0, *out_w, *out_h)).download(host);
  std::vector<float> out;
  for (int y = 0; y < *out_h; ++y) out.insert(out.end(), host.ptr<float>(y), host.ptr<float>(y) + *out_w * 3);
  return out;
}

// The network input: each pixel's gamma-encoded value in the plane of its colour, 0 in the others.
std::vector<float> GammaEncodedPlanes(RawCfaKind kind, const std::vector<float>& mosaic, int width, int height) {
  const varnix::RawCfaPattern pattern = varnix::FalderaTrainingPattern(kind);
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<float> planes(3 * pixels, 0.0f);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float v = mosaic[static_cast<size_t>(y) * width + x];
      planes[varnix::RgbColorAt(pattern, y, x) * pixels + static_cast<size_t>(y) * width + x] =
          std::copysign(std::pow(std::fabs(v), 1.0f / 2.2f), v);
    }
  }
  return planes;
}

template <typename Net>
std::vector<float> DemosaicOpenCl(const Net& net, const std::vector<float>& planes, int width, int height, int* out_w,
                                  int* out_h) {
  OutputSize<Net>(width, height, out_w, out_h);
  varnix::opencl::ClDeviceBuffer input(planes.size() * sizeof(float), "input");
  input.Write(planes.data(), planes.size(), "input");
  std::vector<float> out(static_cast<size_t>(*out_h) * *out_w * 3);
  varnix::opencl::ClDeviceBuffer rgb(out.size() * sizeof(float), "rgb");
  varnix::opencl::OpenClActivationSlots slots;
  net.ForwardHwcChannelsLast({input.get(), height, width}, rgb.get(), static_cast<uint64_t>(*out_w) * 12, slots, true);
  if (clEnqueueReadBuffer(varnix::Devicore::Instance().Queue(), rgb.get(), CL_TRUE, 0, out.size() * sizeof(float),
                          out.data(), 0, nullptr, nullptr) != CL_SUCCESS) {
    throw std::runtime_error("download failed");
  }
  return out;
}

std::vector<float> DemosaicWithOpenClNetworks(RawCfaKind kind, const std::vector<float>& mosaic, int width, int height,
                                              int* out_w, int* out_h) {
  auto& cache = varnix::opencl::FalderaModelCache::Instance();
  const auto variant = kind == RawCfaKind::Bayer ? varnix::FalderaVariant::Bayer : varnix::FalderaVariant::XTrans;
  if (!cache.EnsureLoaded(variant, {})) throw std::runtime_error(cache.LastError());
  const std::vector<float> planes = GammaEncodedPlanes(kind, mosaic, width, height);
  return kind == RawCfaKind::Bayer ? DemosaicOpenCl(cache.Bayer(), planes, width, height, out_w, out_h)
                                   : DemosaicOpenCl(cache.XTrans(), planes, width, height, out_w, out_h);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string backend = argc == 7 ? argv[6] : "engine";
  if ((argc != 6 && argc != 7) || (backend != "engine" && backend != "opencl")) {
    std::fprintf(stderr, "usage: %s <bayer|xtrans> <mosaic.f32> <width> <height> <rgb.f32> [engine|opencl]\n", argv[0]);
    return 2;
  }
  try {
    const std::string variant = argv[1];
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    if ((variant != "bayer" && variant != "xtrans") || width <= 0 || height <= 0) {
      throw std::runtime_error("bad variant or size");
    }
    const std::vector<float> mosaic = ReadFloats(argv[2], static_cast<size_t>(width) * height);
    const RawCfaKind kind = variant == "bayer" ? RawCfaKind::Bayer : RawCfaKind::XTrans;
    int out_w = 0;
    int out_h = 0;
    const std::vector<float> rgb = backend == "opencl"
                                       ? DemosaicWithOpenClNetworks(kind, mosaic, width, height, &out_w, &out_h)
                                       : DemosaicWithEngine(kind, mosaic, width, height, &out_w, &out_h);
    std::ofstream out(argv[5], std::ios::binary);
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size() * sizeof(float)));
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[5]);
    std::printf("%d %d\n", out_h, out_w);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "faldera_demosaic_file: %s\n", error.what());
    return 1;
  }
}
