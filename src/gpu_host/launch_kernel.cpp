// Launch-configuration checks with CUDA's error values, then execution on the worker pool, at once or
// from the stream's queue.
#include <climits>

#include "gpu_host/block_runner.h"
#include "gpu_host/launch.h"
#include "gpu_host/runtime_internal.h"
#include "gpu_host/stream_queue.h"
#include "gpu_host/worker_pool.h"

namespace varnix::gpu_host {
namespace {

// Checks run in a fixed order and the first failure decides the error: block (32,32,2) passes each
// axis bound, but its 2048 threads exceed 1024, so it returns cudaErrorInvalidConfiguration.
cudaError_t CheckConfiguration(const KernelLaunch& launch) {
  if (launch.kernel == nullptr || launch.run_thread == nullptr) return cudaErrorInvalidDeviceFunction;
  const dim3 block = launch.block;
  const dim3 grid = launch.grid;
  if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0) {
    return cudaErrorInvalidConfiguration;
  }
  if (block.x > 1024 || block.y > 1024 || block.z > 64 ||
      static_cast<unsigned long long>(block.x) * block.y * block.z > 1024) {
    return cudaErrorInvalidConfiguration;
  }
  if (grid.x > static_cast<unsigned>(INT_MAX) || grid.y > 65535 || grid.z > 65535) {
    return cudaErrorInvalidConfiguration;
  }
  // The limit is per kernel: 48 KiB unless cudaFuncSetAttribute raised it.
  if (launch.dynamic_shared_bytes > MaxDynamicSharedBytes(launch.kernel)) return cudaErrorInvalidValue;
  if (!IsKnownStream(launch.stream)) return cudaErrorInvalidResourceHandle;
  // This check comes last, so a launch from inside a running kernel that also has a bad
  // configuration reports the configuration error.
  if (BlockRunner::Current().InKernel()) return cudaErrorNotSupported;  // no launches from device code
  return cudaSuccess;
}

}  // namespace

cudaError_t LaunchKernel(const KernelLaunch& launch) {
  const cudaError_t checked = CheckConfiguration(launch);
  if (checked != cudaSuccess) return Report(checked);
  // Immediate mode: all blocks run before the call returns, so the packet on Launch's stack stays
  // valid throughout.
  if (!DeferredStreams()) {
    WorkerPool::Instance().Run(launch);
    return cudaSuccess;
  }
  // Deferred mode: the packet lives in Launch's stack frame, so it is copied to the heap, the
  // queued launch points at the copy, and the lambda holds the shared_ptr until the work has run.
  std::shared_ptr<const void> packet = launch.copy_packet(launch.packet);
  KernelLaunch queued = launch;
  queued.packet = packet.get();
  Enqueue(launch.stream, [queued, packet] { WorkerPool::Instance().Run(queued); }, {});
  return cudaSuccess;
}

}  // namespace varnix::gpu_host
