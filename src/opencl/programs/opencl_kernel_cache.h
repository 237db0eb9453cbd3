// Kernels per thread: each thread gets its own cl_kernel for a (program, kernel) pair, released when
// the thread ends, so kernel arguments never race between threads.
#pragma once

#include <CL/cl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kilnworks_export.h"

namespace varnix {

class KILNWORKS_EXPORT OpenClKernelCache {
 public:
  struct Key {
    std::string program;
    std::string kernel;
  };
  // Lookups by view need no allocation; views and keys hash and compare alike.
  struct KeyView {
    std::string_view program;
    std::string_view kernel;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& key) const { return (*this)(KeyView{key.program, key.kernel}); }
    size_t operator()(const KeyView& key) const {
      return std::hash<std::string_view>{}(key.program) ^ (std::hash<std::string_view>{}(key.kernel) << 1);
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    static KeyView View(const Key& key) { return {key.program, key.kernel}; }
    static KeyView View(const KeyView& key) { return key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return View(a).program == View(b).program && View(a).kernel == View(b).kernel;
    }
  };
  using KernelStore = std::unordered_map<Key, cl_kernel, KeyHash, KeyEqual>;

  static OpenClKernelCache& Instance();

  OpenClKernelCache(const OpenClKernelCache&) = delete;
  OpenClKernelCache& operator=(const OpenClKernelCache&) = delete;

  // The calling thread's kernel; builds the program if needed. Creation failures are not cached.
  cl_kernel GetKernel(std::string_view program, std::string_view kernel);
  bool IsCached(std::string_view program, std::string_view kernel) const;
  uint64_t HitCount() const { return hits_.load(); }
  uint64_t CreateCount() const { return creations_.load(); }

 private:
  OpenClKernelCache() = default;
  ~OpenClKernelCache() = default;

  std::atomic<uint64_t> creations_{0};
  std::atomic<uint64_t> hits_{0};
};

}  // namespace varnix
