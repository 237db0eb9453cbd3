// The one "host" device: its properties and attributes, and per-kernel attributes.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "gpu_host/allocation_registry.h"
#include "gpu_host/block_runner.h"
#include "gpu_host/host_control.h"
#include "gpu_host/runtime_api.h"
#include "gpu_host/runtime_internal.h"
#include "gpu_host/stream_queue.h"

namespace varnix::gpu_host {
namespace {

// A default-constructed value is what every kernel reports until cudaFuncSetAttribute changes it:
// 48 KiB of dynamic shared memory and carveout -1.
struct KernelSettings {
  std::size_t max_dynamic_shared_bytes = kDefaultDynamicSharedBytes;
  int carveout = -1;
};

// Maps kernel address to settings; every read and write takes the mutex, since launches and
// attribute calls can come from different host threads.
struct KernelTable {
  std::mutex mutex;
  std::map<const void*, KernelSettings> settings;
};

KernelTable& Kernels() {
  static KernelTable* const table = new KernelTable;  // never destroyed, like the other registries
  return *table;
}

// Returns a copy made under the lock; a kernel not in the map gets the defaults and is not
// inserted.
KernelSettings SettingsOf(const void* kernel) {
  KernelTable& table = Kernels();
  std::lock_guard lock(table.mutex);
  const auto found = table.settings.find(kernel);
  return found == table.settings.end() ? KernelSettings{} : found->second;
}

// Rebuilt on each call: multiProcessorCount follows the worker count and every other field is a
// constant.
cudaDeviceProp HostDeviceProperties() {
  cudaDeviceProp prop{};
  std::strncpy(prop.name, "host", sizeof(prop.name) - 1);
  prop.totalGlobalMem = AllocationRegistry::kDeviceBytes;
  prop.sharedMemPerBlock = kDefaultDynamicSharedBytes;
  // The opt-in size is the same ceiling that cudaFuncSetAttribute enforces for a kernel's dynamic
  // shared memory.
  prop.sharedMemPerBlockOptin = BlockRunner::kMaxDynamicSharedBytes;
  prop.sharedMemPerMultiprocessor = BlockRunner::kMaxDynamicSharedBytes;
  prop.regsPerBlock = 65536;
  prop.regsPerMultiprocessor = 65536;
  prop.warpSize = 32;
  prop.memPitch = 2147483647;
  // These thread and grid limits match the ones CheckConfiguration enforces, so a launch sized
  // from them passes its bounds; 2147483647 for grid x is INT_MAX.
  prop.maxThreadsPerBlock = 1024;
  prop.maxThreadsDim[0] = 1024;
  prop.maxThreadsDim[1] = 1024;
  prop.maxThreadsDim[2] = 64;
  prop.maxGridSize[0] = 2147483647;
  prop.maxGridSize[1] = 65535;
  prop.maxGridSize[2] = 65535;
  prop.clockRate = 1000000;
  prop.totalConstMem = 65536;
  // Compute capability 8.6, matching the 86 that cudaFuncGetAttributes gives as PTX and binary
  // version.
  prop.major = 8;
  prop.minor = 6;
  prop.textureAlignment = 512;
  prop.texturePitchAlignment = 32;
  prop.multiProcessorCount = static_cast<int>(WorkerCount());
  prop.integrated = 1;
  prop.memoryClockRate = 1000000;
  prop.memoryBusWidth = 64;
  prop.l2CacheSize = 1 << 20;
  prop.maxThreadsPerMultiProcessor = 1024;
  return prop;
}

}  // namespace

std::size_t MaxDynamicSharedBytes(const void* kernel) { return SettingsOf(kernel).max_dynamic_shared_bytes; }

}  // namespace varnix::gpu_host

using varnix::gpu_host::Report;

cudaError_t cudaDeviceSynchronize() {
  varnix::gpu_host::WaitForAllStreams();
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return Report(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return Report(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) { return device == 0 ? cudaSuccess : Report(cudaErrorInvalidDevice); }

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return Report(cudaErrorInvalidValue);
  if (device != 0) return Report(cudaErrorInvalidDevice);
  *prop = varnix::gpu_host::HostDeviceProperties();
  return cudaSuccess;
}

// Only the listed attributes are answered, each read from the same structure that
// cudaGetDeviceProperties fills; any other attribute gives cudaErrorInvalidValue.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return Report(cudaErrorInvalidValue);
  if (device != 0) return Report(cudaErrorInvalidDevice);
  const cudaDeviceProp prop = varnix::gpu_host::HostDeviceProperties();
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = prop.maxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: *value = prop.maxThreadsDim[0]; break;
    case cudaDevAttrMaxBlockDimY: *value = prop.maxThreadsDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: *value = prop.maxThreadsDim[2]; break;
    case cudaDevAttrMaxGridDimX: *value = prop.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: *value = prop.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: *value = prop.maxGridSize[2]; break;
    // The shared-memory sizes are size_t in the structure and are narrowed to int here.
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(prop.sharedMemPerBlock); break;
    case cudaDevAttrWarpSize: *value = prop.warpSize; break;
    case cudaDevAttrMultiProcessorCount: *value = prop.multiProcessorCount; break;
    case cudaDevAttrComputeCapabilityMajor: *value = prop.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = prop.minor; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(prop.sharedMemPerBlockOptin); break;
    default: return Report(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

// Registers and static shared memory do not exist on the host: they read as 0.
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  if (attr == nullptr) return Report(cudaErrorInvalidValue);
  if (func == nullptr) return Report(cudaErrorInvalidDeviceFunction);
  // Any non-null address succeeds: a kernel with no settings reads the defaults.
  const auto settings = varnix::gpu_host::SettingsOf(func);
  *attr = cudaFuncAttributes{};
  attr->maxThreadsPerBlock = 1024;
  attr->maxDynamicSharedSizeBytes = static_cast<int>(settings.max_dynamic_shared_bytes);
  attr->preferredShmemCarveout = settings.carveout;
  attr->ptxVersion = 86;
  attr->binaryVersion = 86;
  return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  if (func == nullptr) return Report(cudaErrorInvalidDeviceFunction);
  auto& table = varnix::gpu_host::Kernels();
  std::lock_guard lock(table.mutex);
  // operator[] inserts a default entry before the value is checked, so a rejected call still
  // leaves the kernel in the table with default settings.
  auto& settings = table.settings[func];
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      // Negative values are rejected before the cast to size_t, where -1 would become a huge size;
      // the ceiling is the opt-in limit.
      if (value < 0 || static_cast<std::size_t>(value) > varnix::gpu_host::BlockRunner::kMaxDynamicSharedBytes) {
        return Report(cudaErrorInvalidValue);
      }
      settings.max_dynamic_shared_bytes = static_cast<std::size_t>(value);
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // Accepts 0 to 100, and also -1, the default.
      if (value < -1 || value > 100) return Report(cudaErrorInvalidValue);
      settings.carveout = value;
      return cudaSuccess;
  }
  // Reached for any attribute the switch does not handle; the map entry inserted above stays.
  return Report(cudaErrorInvalidValue);
}
