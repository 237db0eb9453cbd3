#include "include/gpu/device_tensor.h"

#include <algorithm>
#include <string>

namespace varnix::cuda::nn {
namespace {

constexpr int64_t kMaxGridBlocks = 4096;

// The checks UploadToDevice and UploadTo share; `who` names the caller in the messages.
void CheckUploadable(const varnix::nn::SafetensorsTensor& t, const char* who) {
  if (t.dtype != varnix::nn::SafetensorsDType::F32) throw std::runtime_error(std::string(who) + ": only F32 supported");
  if (t.data.size() != t.numel()) {
    throw std::runtime_error(std::string(who) + ": tensor '" + t.name + "' data length does not match shape product");
  }
}

}  // namespace

void CheckCuda(cudaError_t err, const char* what) { ::varnix::cuda::CheckCuda(err, what); }

DeviceBuffer<float> UploadToDevice(const varnix::nn::SafetensorsTensor& t, CUstream_st* stream) {
  CheckUploadable(t, "UploadToDevice");
  DeviceBuffer<float> buffer(t.data.size());
  if (!t.data.empty()) buffer.Upload(t.data, stream);
  return buffer;
}

void UploadTo(DeviceBuffer<float>& dst, const varnix::nn::SafetensorsTensor& t, CUstream_st* stream) {
  CheckUploadable(t, "UploadTo");
  if (t.data.size() != dst.size()) {
    throw std::runtime_error("UploadTo: DeviceBuffer size " + std::to_string(dst.size()) +
                             " does not match tensor numel " + std::to_string(t.data.size()) + " for '" + t.name + "'");
  }
  if (!t.data.empty()) dst.Upload(t.data, stream);
}

int ChooseGridSize(int64_t n, int threads_per_block) {
  if (n <= 0) return 0;
  // Guards the division; every operator passes a fixed positive block size.
  if (threads_per_block <= 0) throw std::runtime_error("ChooseGridSize: threads per block must be positive");
  const int64_t blocks = n / threads_per_block + (n % threads_per_block != 0 ? 1 : 0);
  return static_cast<int>(std::min(blocks, kMaxGridBlocks));
}

CUstream_st* ResolveStream(CUstream_st* stream) { return stream; }

}  // namespace varnix::cuda::nn
