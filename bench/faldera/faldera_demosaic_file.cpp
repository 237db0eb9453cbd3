// Demosaics a mosaic file with the shipped networks through the C++ model library, for the quality
// evaluation (training/evaluate.py): the input is the 3-plane linear mosaic in the training phase
// (3 x height x width float32, planes red, green, blue, zero where a pixel has another colour); the output
// is the linear RGB of the network's window (out_h x out_w x 3 float32), whose size goes to stdout. The
// networks run in the CUDA library (the default) or on OpenCL (NeuralDemosaicOpenCl, the process's
// OpenCL device: VARNIX_OPENCL_DEVICE=pthread on PoCL).
//
//   faldera_demosaic_file <bayer|xtrans> <planes.f32> <width> <height> <rgb.f32> [cuda|opencl]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "faldera/faldera_model_cache.h"
#include "opencl/context/devicore.h"
#include "tilegate/opencl/opencl_faldera_model_cache.h"

namespace {

using varnix::cuda::nn::DeviceBuffer;
using varnix::cuda::nn::DeviceTensor;
using varnix::cuda::nn::WorkspacePool;

std::vector<float> ReadFloats(const char* path, size_t count) {
  std::vector<float> values(count);
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)))) {
    throw std::runtime_error(std::string("cannot read ") + std::to_string(count) + " floats from " + path);
  }
  return values;
}

// The network runs on gamma-encoded values and decodes its output itself (the student-tile form).
void EncodeGamma(std::vector<float>& planes) {
  for (float& v : planes) v = std::copysign(std::pow(std::fabs(v), 1.0f / 2.2f), v);
}

template <typename Net>
std::vector<float> Demosaic(const Net& net, std::vector<float> planes, int width, int height, int* out_w,
                            int* out_h) {
  EncodeGamma(planes);
  *out_h = Net::OutputHeight(height, width);
  *out_w = Net::OutputWidth(width, height);
  DeviceBuffer<float> input(planes.size());
  input.Upload(planes, nullptr);
  DeviceBuffer<float> rgb(static_cast<uint64_t>(*out_h) * *out_w * 3);
  WorkspacePool pool;
  net.ForwardHwcChannelsLast(DeviceTensor::Contiguous(input.data(), {1, 3, height, width}), rgb.data(),
                             static_cast<uint64_t>(*out_w) * 12, pool, nullptr, true);
  std::vector<float> out(static_cast<size_t>(*out_h) * *out_w * 3);
  varnix::cuda::CheckCuda(cudaMemcpy(out.data(), rgb.get(), rgb.bytes(), cudaMemcpyDeviceToHost), "download");
  return out;
}

template <typename Net>
std::vector<float> DemosaicOpenCl(const Net& net, std::vector<float> planes, int width, int height, int* out_w,
                                  int* out_h) {
  EncodeGamma(planes);
  *out_h = Net::OutputHeight(height, width);
  *out_w = Net::OutputWidth(width, height);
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

// Loads the variant into the backend's cache and runs it.
template <typename Cache, typename Pass>
std::vector<float> Run(Cache& cache, varnix::FalderaVariant kind, Pass pass) {
  if (!cache.EnsureLoaded(kind, {})) throw std::runtime_error(cache.LastError());
  return kind == varnix::FalderaVariant::Bayer ? pass(cache.Bayer()) : pass(cache.XTrans());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string backend = argc == 7 ? argv[6] : "cuda";
  if ((argc != 6 && argc != 7) || (backend != "cuda" && backend != "opencl")) {
    std::fprintf(stderr, "usage: %s <bayer|xtrans> <planes.f32> <width> <height> <rgb.f32> [cuda|opencl]\n", argv[0]);
    return 2;
  }
  try {
    const std::string variant = argv[1];
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    if ((variant != "bayer" && variant != "xtrans") || width <= 0 || height <= 0) {
      throw std::runtime_error("bad variant or size");
    }
    const std::vector<float> planes = ReadFloats(argv[2], static_cast<size_t>(width) * height * 3);
    const auto kind = variant == "bayer" ? varnix::FalderaVariant::Bayer : varnix::FalderaVariant::XTrans;
    int out_w = 0;
    int out_h = 0;
    const std::vector<float> rgb =
        backend == "opencl"
            ? Run(varnix::opencl::FalderaModelCache::Instance(), kind,
                  [&](const auto& net) { return DemosaicOpenCl(net, planes, width, height, &out_w, &out_h); })
            : Run(varnix::FalderaModelCache::Instance(), kind,
                  [&](const auto& net) { return Demosaic(net, planes, width, height, &out_w, &out_h); });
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
