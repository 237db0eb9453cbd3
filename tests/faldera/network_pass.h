// One forward pass of a loaded network as a test runs it, and the error measure the network tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/deferred_streams.h"
#include "faldera/faldera_network.h"
#include "faldera/safetensors.h"

namespace varnix::test {

inline cuda::nn::DeviceBuffer<float> Upload(const std::vector<float>& host) {
  cuda::nn::DeviceBuffer<float> buffer(host.size());
  buffer.Upload(host, nullptr);
  return buffer;
}

// Max |got - want| over max |want|: the reference's own scale, so near-zero values do not dominate.
inline double RelativeError(const std::vector<float>& got, const std::vector<float>& want) {
  double error = 0.0;
  double scale = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    error = std::max(error, std::abs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::abs(static_cast<double>(want[i])));
  }
  return error / scale;
}

// One pass on a stream in the deferred mode (the input, the image and the arena must outlive the call)
// into an image whose rows are padded, returning the out_h x out_w x 3 pixels.
template <typename Net>
std::vector<float> RunPass(const Net& net, const nn::SafetensorsTensor& input, bool gamma) {
  DeferredStreamsScope deferred;
  const int H = static_cast<int>(input.shape[2]);
  const int W = static_cast<int>(input.shape[3]);
  const int out_h = Net::OutputHeight(H, W);
  const int out_w = Net::OutputWidth(W, H);
  const uint64_t pitch = out_w * 12 + 64;
  cuda::nn::DeviceBuffer<float> device_input = Upload(input.data);
  cuda::nn::DeviceBuffer<float> rgb(pitch / 4 * out_h);
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  cuda::nn::WorkspacePool pool;
  const cuda::nn::DeviceTensor tensor = cuda::nn::DeviceTensor::Contiguous(device_input.data(), {1, 3, H, W});
  net.ForwardHwcChannelsLast(tensor, rgb.data(), pitch, pool, stream, gamma);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  std::vector<float> out(static_cast<size_t>(out_h) * out_w * 3);
  EXPECT_EQ(cudaMemcpy2D(out.data(), out_w * 12, rgb.get(), pitch, out_w * 12, out_h, cudaMemcpyDeviceToHost),
            cudaSuccess);
  return out;
}

// Calls check(input, gamma, want) for every input of a cases file written by faldera_reference.py, without
// and with the output gamma, under a trace naming the case; returns the number of calls.
template <typename Check>
int ForEachReferenceCase(const char* variant, const nn::SafetensorsTensorMap& cases, Check check) {
  int checked = 0;
  for (const auto& [name, input] : cases.tensors) {
    if (name.rfind("input_", 0) != 0) continue;
    const std::string size = name.substr(6);
    for (const bool gamma : {false, true}) {
      SCOPED_TRACE(std::string(variant) + " " + size + (gamma ? " with gamma" : ""));
      check(input, gamma, cases.tensors.at((gamma ? "rgb_gamma_" : "rgb_") + size));
      ++checked;
    }
  }
  return checked;
}

}  // namespace varnix::test
