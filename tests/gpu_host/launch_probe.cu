#include "gpu_host/launch_probe.h"

namespace varnix::gpu_host_test {
namespace {

__global__ void ProbeKernel(int* counter) { atomicAdd(counter, 1); }

}  // namespace

cudaError_t LaunchProbe(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes, cudaStream_t stream, int* counter) {
  return gpu::launch(ProbeKernel, grid, block, dynamic_shared_bytes, stream, counter);
}

cudaError_t ProbeAttributes(cudaFuncAttributes* attributes) { return cudaFuncGetAttributes(attributes, ProbeKernel); }

cudaError_t SetProbeDynamicSharedLimit(int bytes) {
  return cudaFuncSetAttribute(ProbeKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
}

}  // namespace varnix::gpu_host_test
