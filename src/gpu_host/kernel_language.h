// CUDA's kernel language on the CPU: qualifiers, built-in index variables, barriers, warp collectives,
// atomics and memory fences. All threads of a block run on one worker thread, so `__shared__`
// (thread_local) is per block, and the scheduler rewrites the index variables on every switch.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gpu_host/vector_types.h"
#include "gpuhost_export.h"

// __noinline__ stays undefined: libstdc++ spells __attribute__((__noinline__)). `extern __shared__`
// arrays are turned into pointers to the runtime's dynamic shared memory before compilation
// (cmake/host_cu_rewrite.py).
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __constant__
#define __managed__
#define __shared__ thread_local
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))

// Written by the scheduler of the worker running the block; exported so that kernels in every shared
// library read the same objects. The runtime library is always linked, never loaded by name, so its
// thread-local storage is static and kernels reach it without a call.
#define VARNIX_GPU_HOST_TLS __attribute__((tls_model("initial-exec")))
GPUHOST_EXPORT extern thread_local constinit uint3 threadIdx VARNIX_GPU_HOST_TLS;
GPUHOST_EXPORT extern thread_local constinit uint3 blockIdx VARNIX_GPU_HOST_TLS;
GPUHOST_EXPORT extern thread_local constinit dim3 blockDim VARNIX_GPU_HOST_TLS;
GPUHOST_EXPORT extern thread_local constinit dim3 gridDim VARNIX_GPU_HOST_TLS;
inline constexpr int warpSize = 32;

namespace varnix::gpu_host::detail {

// The warp collective a lane waits in: one of the four shuffles, a vote (__ballot_sync, __any_sync,
// __all_sync) or __syncwarp. The lanes that meet must all be in the same one.
enum class Collective : std::uint8_t { ShuffleIndex, ShuffleUp, ShuffleDown, ShuffleXor, Ballot, SyncWarp };

struct BarrierVote {
  int count;    // threads that arrived with a non-zero predicate
  int arrived;  // threads that took part (exited threads do not)
};

GPUHOST_EXPORT void SyncThreads();
GPUHOST_EXPORT BarrierVote SyncThreadsVote(int predicate);
GPUHOST_EXPORT void SyncWarp(unsigned mask);
GPUHOST_EXPORT unsigned long long Shuffle(Collective shuffle, unsigned mask, unsigned long long bits, int lane,
                                          int width);
GPUHOST_EXPORT unsigned Ballot(unsigned mask, int predicate);
GPUHOST_EXPORT unsigned ActiveMask();
// The current block's dynamic shared memory: the launch's size, 256-byte aligned; bytes past the size
// are poisoned under AddressSanitizer and the contents are garbage at block start, as on a GPU.
GPUHOST_EXPORT void* DynamicSharedMemory();

template <typename T>
unsigned long long ToBits(T value) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "warp shuffles move values of up to 8 bytes");
  unsigned long long bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

template <typename T>
T FromBits(unsigned long long bits) {
  T value;
  std::memcpy(&value, &bits, sizeof(T));
  return value;
}

template <typename T, typename Update>
T AtomicUpdate(T* address, Update update) {
  std::atomic_ref<T> ref(*address);
  T old = ref.load(std::memory_order_relaxed);
  while (!ref.compare_exchange_weak(old, update(old), std::memory_order_relaxed)) {
  }
  return old;
}

template <typename T>
T CompareAndSwap(T* address, T compare, T value) {
  std::atomic_ref<T>(*address).compare_exchange_strong(compare, value, std::memory_order_relaxed);
  return compare;
}

}  // namespace varnix::gpu_host::detail

inline void __syncthreads() { varnix::gpu_host::detail::SyncThreads(); }
inline int __syncthreads_count(int predicate) { return varnix::gpu_host::detail::SyncThreadsVote(predicate).count; }
inline int __syncthreads_and(int predicate) {
  const auto vote = varnix::gpu_host::detail::SyncThreadsVote(predicate);
  return vote.count == vote.arrived;
}
inline int __syncthreads_or(int predicate) { return varnix::gpu_host::detail::SyncThreadsVote(predicate).count > 0; }

inline void __syncwarp(unsigned mask = 0xffffffffu) { varnix::gpu_host::detail::SyncWarp(mask); }
inline unsigned __activemask() { return varnix::gpu_host::detail::ActiveMask(); }
inline unsigned __ballot_sync(unsigned mask, int predicate) {
  return varnix::gpu_host::detail::Ballot(mask, predicate);
}
inline int __any_sync(unsigned mask, int predicate) { return __ballot_sync(mask, predicate) != 0; }
inline int __all_sync(unsigned mask, int predicate) { return __ballot_sync(mask, predicate) == mask; }

template <typename T>
T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
  using namespace varnix::gpu_host::detail;
  return FromBits<T>(Shuffle(Collective::ShuffleIndex, mask, ToBits(var), src_lane, width));
}
template <typename T>
T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  using namespace varnix::gpu_host::detail;
  return FromBits<T>(Shuffle(Collective::ShuffleUp, mask, ToBits(var), static_cast<int>(delta), width));
}
template <typename T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  using namespace varnix::gpu_host::detail;
  return FromBits<T>(Shuffle(Collective::ShuffleDown, mask, ToBits(var), static_cast<int>(delta), width));
}
template <typename T>
T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
  using namespace varnix::gpu_host::detail;
  return FromBits<T>(Shuffle(Collective::ShuffleXor, mask, ToBits(var), lane_mask, width));
}

inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }

template <typename T>
T __ldg(const T* address) {
  return *address;
}

// Atomics: relaxed read-modify-writes, as CUDA's are.
#define VARNIX_GPU_HOST_FETCH_ATOMIC(name, op, T) \
  inline T name(T* address, T value) { return std::atomic_ref<T>(*address).op(value, std::memory_order_relaxed); }
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicAdd, fetch_add, int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicAdd, fetch_add, unsigned int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicAdd, fetch_add, unsigned long long)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicAdd, fetch_add, float)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicAdd, fetch_add, double)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicSub, fetch_sub, int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicSub, fetch_sub, unsigned int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicAnd, fetch_and, int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicAnd, fetch_and, unsigned int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicAnd, fetch_and, unsigned long long)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicOr, fetch_or, int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicOr, fetch_or, unsigned int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicOr, fetch_or, unsigned long long)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicXor, fetch_xor, int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicXor, fetch_xor, unsigned int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicXor, fetch_xor, unsigned long long)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicExch, exchange, int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicExch, exchange, unsigned int)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicExch, exchange, unsigned long long)
VARNIX_GPU_HOST_FETCH_ATOMIC(atomicExch, exchange, float)
#undef VARNIX_GPU_HOST_FETCH_ATOMIC

#define VARNIX_GPU_HOST_MINMAX_ATOMIC(T)                                                                          \
  inline T atomicMin(T* address, T value) {                                                                       \
    return varnix::gpu_host::detail::AtomicUpdate(address, [value](T old) { return value < old ? value : old; }); \
  }                                                                                                               \
  inline T atomicMax(T* address, T value) {                                                                       \
    return varnix::gpu_host::detail::AtomicUpdate(address, [value](T old) { return value > old ? value : old; }); \
  }
VARNIX_GPU_HOST_MINMAX_ATOMIC(int)
VARNIX_GPU_HOST_MINMAX_ATOMIC(unsigned int)
VARNIX_GPU_HOST_MINMAX_ATOMIC(long long)
VARNIX_GPU_HOST_MINMAX_ATOMIC(unsigned long long)
#undef VARNIX_GPU_HOST_MINMAX_ATOMIC

inline unsigned int atomicInc(unsigned int* address, unsigned int limit) {
  return varnix::gpu_host::detail::AtomicUpdate(address,
                                                [limit](unsigned int old) { return old >= limit ? 0u : old + 1; });
}
inline unsigned int atomicDec(unsigned int* address, unsigned int limit) {
  return varnix::gpu_host::detail::AtomicUpdate(
      address, [limit](unsigned int old) { return (old == 0 || old > limit) ? limit : old - 1; });
}

inline int atomicCAS(int* address, int compare, int value) {
  return varnix::gpu_host::detail::CompareAndSwap(address, compare, value);
}
inline unsigned int atomicCAS(unsigned int* address, unsigned int compare, unsigned int value) {
  return varnix::gpu_host::detail::CompareAndSwap(address, compare, value);
}
inline unsigned long long atomicCAS(unsigned long long* address, unsigned long long compare, unsigned long long value) {
  return varnix::gpu_host::detail::CompareAndSwap(address, compare, value);
}
inline unsigned short atomicCAS(unsigned short* address, unsigned short compare, unsigned short value) {
  return varnix::gpu_host::detail::CompareAndSwap(address, compare, value);
}
