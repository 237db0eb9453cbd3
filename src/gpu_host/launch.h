// Kernel launches on the host backend. The arguments are converted to the kernel's parameter types
// once, as CUDA copies them at the launch, and every thread receives its own copies.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gpu_host/runtime_types.h"
#include "gpu_host/vector_types.h"
#include "gpuhost_export.h"

namespace varnix::gpu_host {

struct KernelLaunch {
  const void* kernel;                      // identity of the kernel (its address)
  void (*run_thread)(const void* packet);  // runs one thread of the kernel
  const void* packet;                      // the kernel and its converted arguments
  // A heap copy of the packet, for a launch that runs after the launching call has returned.
  std::shared_ptr<const void> (*copy_packet)(const void* packet);
  dim3 grid;
  dim3 block;
  std::size_t dynamic_shared_bytes;
  cudaStream_t stream;
};

// Checks the configuration, runs every block on the stream (in the immediate mode the call returns when
// the kernel has finished) and records a failure as the calling thread's last error, as a CUDA launch
// does.
GPUHOST_EXPORT cudaError_t LaunchKernel(const KernelLaunch& launch);

template <typename... Params, typename... Args>
cudaError_t Launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_shared_bytes,
                   cudaStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel argument count does not match its parameters");
  struct Packet {
    void (*kernel)(Params...);
    std::tuple<std::remove_cvref_t<Params>...> args;
  };
  const Packet packet{kernel, std::tuple<std::remove_cvref_t<Params>...>(std::forward<Args>(args)...)};
  const KernelLaunch launch{reinterpret_cast<const void*>(kernel),
                            [](const void* raw) {
                              const auto* p = static_cast<const Packet*>(raw);
                              std::apply(p->kernel, p->args);
                            },
                            &packet,
                            [](const void* raw) -> std::shared_ptr<const void> {
                              return std::make_shared<const Packet>(*static_cast<const Packet*>(raw));
                            },
                            grid,
                            block,
                            dynamic_shared_bytes,
                            stream};
  return LaunchKernel(launch);
}

}  // namespace varnix::gpu_host
