// The CUDA runtime API subset of the host backend. Names, arguments and error values are CUDA's;
// "device" memory is host memory from an allocation registry, so copies and frees are checked against
// exact allocation bounds. Streams are in order; their work runs at the call, or later on a thread of the
// stream's own in the deferred mode (host_control.h).
#pragma once

#include <cstddef>

#include "gpu_host/runtime_types.h"
#include "gpuhost_export.h"

// The last error is per host thread: cudaGetLastError returns it and resets it to cudaSuccess,
// while cudaPeekAtLastError returns it and leaves it.
GPUHOST_EXPORT cudaError_t cudaGetLastError();
GPUHOST_EXPORT cudaError_t cudaPeekAtLastError();
// Values outside the handled set give "unrecognized error code" from both.
GPUHOST_EXPORT const char* cudaGetErrorString(cudaError_t error);
GPUHOST_EXPORT const char* cudaGetErrorName(cudaError_t error);

GPUHOST_EXPORT cudaError_t cudaMalloc(void** ptr, std::size_t size);
// The pitch is width rounded up to a multiple of 512, e.g. width 1000 gives pitch 1024 and 1024 *
// height bytes; on a size failure *ptr is set to null.
GPUHOST_EXPORT cudaError_t cudaMallocPitch(void** ptr, std::size_t* pitch, std::size_t width, std::size_t height);
// cudaFree passes the Device kind to the registry and cudaFreeHost the Pinned kind, the kinds that
// cudaMalloc and cudaMallocHost allocate with.
GPUHOST_EXPORT cudaError_t cudaFree(void* ptr);
GPUHOST_EXPORT cudaError_t cudaMallocHost(void** ptr, std::size_t size);
GPUHOST_EXPORT cudaError_t cudaFreeHost(void* ptr);
// free is the fixed device size minus the bytes the registry counts as device memory in use.
GPUHOST_EXPORT cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total);

// The typed overloads only cast T** to void** and forward, so callers pass typed pointers without
// a cast.
template <typename T>
cudaError_t cudaMalloc(T** ptr, std::size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(ptr), size);
}
template <typename T>
cudaError_t cudaMallocPitch(T** ptr, std::size_t* pitch, std::size_t width, std::size_t height) {
  return cudaMallocPitch(reinterpret_cast<void**>(ptr), pitch, width, height);
}
template <typename T>
cudaError_t cudaMallocHost(T** ptr, std::size_t size) {
  return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}

// Runs on the null stream; a zero count succeeds before any pointer or direction check.
GPUHOST_EXPORT cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
// The stream is validated first, so an unknown stream fails even for a zero-byte copy.
GPUHOST_EXPORT cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                                           cudaStream_t stream = nullptr);
// Only the span from the first byte to the end of the last row is checked, and width may not
// exceed either pitch.
GPUHOST_EXPORT cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                                        std::size_t width, std::size_t height, cudaMemcpyKind kind);
GPUHOST_EXPORT cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                                             std::size_t width, std::size_t height, cudaMemcpyKind kind,
                                             cudaStream_t stream = nullptr);
// The target range must lie in a device allocation; only the low byte of value is written, as with
// std::memset.
GPUHOST_EXPORT cudaError_t cudaMemset(void* ptr, int value, std::size_t count);
GPUHOST_EXPORT cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count, cudaStream_t stream = nullptr);
GPUHOST_EXPORT cudaError_t cudaMemset2D(void* ptr, std::size_t pitch, int value, std::size_t width, std::size_t height);
GPUHOST_EXPORT cudaError_t cudaMemset2DAsync(void* ptr, std::size_t pitch, int value, std::size_t width,
                                             std::size_t height, cudaStream_t stream = nullptr);

// __constant__ and __device__ variables are ordinary host objects here.
template <typename T>
cudaError_t cudaMemcpyToSymbol(T& symbol, const void* src, std::size_t count, std::size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  // Offset is tested alone first so that sizeof(T) - offset cannot wrap: with a 16-byte symbol,
  // offset 12 and count 8 fail because 8 > 4.
  if (offset > sizeof(T) || count > sizeof(T) - offset) return cudaErrorInvalidValue;
  // The symbol is a host object, so the default host-to-device kind becomes host-to-host; other
  // kinds pass through unchanged.
  return cudaMemcpy(reinterpret_cast<char*>(&symbol) + offset, src, count,
                    kind == cudaMemcpyHostToDevice ? cudaMemcpyHostToHost : kind);
}
template <typename T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, std::size_t count, std::size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  if (offset > sizeof(T) || count > sizeof(T) - offset) return cudaErrorInvalidValue;
  return cudaMemcpy(dst, reinterpret_cast<const char*>(&symbol) + offset, count,
                    kind == cudaMemcpyDeviceToHost ? cudaMemcpyHostToHost : kind);
}

GPUHOST_EXPORT cudaError_t cudaStreamCreate(cudaStream_t* stream);
GPUHOST_EXPORT cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
GPUHOST_EXPORT cudaError_t cudaStreamDestroy(cudaStream_t stream);
GPUHOST_EXPORT cudaError_t cudaStreamSynchronize(cudaStream_t stream);
GPUHOST_EXPORT cudaError_t cudaStreamQuery(cudaStream_t stream);
GPUHOST_EXPORT cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);
GPUHOST_EXPORT cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data);

GPUHOST_EXPORT cudaError_t cudaEventCreate(cudaEvent_t* event);
GPUHOST_EXPORT cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
GPUHOST_EXPORT cudaError_t cudaEventDestroy(cudaEvent_t event);
GPUHOST_EXPORT cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
GPUHOST_EXPORT cudaError_t cudaEventSynchronize(cudaEvent_t event);
GPUHOST_EXPORT cudaError_t cudaEventQuery(cudaEvent_t event);
GPUHOST_EXPORT cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

// Waits for every stream and always returns cudaSuccess.
GPUHOST_EXPORT cudaError_t cudaDeviceSynchronize();
// There is one device, ordinal 0; any other ordinal gives cudaErrorInvalidDevice.
GPUHOST_EXPORT cudaError_t cudaGetDeviceCount(int* count);
GPUHOST_EXPORT cudaError_t cudaGetDevice(int* device);
GPUHOST_EXPORT cudaError_t cudaSetDevice(int device);
GPUHOST_EXPORT cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
GPUHOST_EXPORT cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);

GPUHOST_EXPORT cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
GPUHOST_EXPORT cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);

// The kernel is keyed by its address cast to const void*, the same key LaunchKernel checks, so an
// attribute set here applies to that kernel's later launches.
template <typename... Params>
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, void (*kernel)(Params...)) {
  return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(kernel));
}
template <typename... Params>
cudaError_t cudaFuncSetAttribute(void (*kernel)(Params...), cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel), attr, value);
}
