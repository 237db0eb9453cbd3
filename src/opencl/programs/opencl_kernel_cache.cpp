/*
 * Hands out cl_kernel objects per thread. GetKernel looks in the calling thread's thread_local
 * store and, on a miss, gets the built program from Kilnworks, creates the kernel and stores it.
 * Each store releases its kernels when its thread exits, and process-wide atomic counters record
 * hits and creations.
 */
#include "opencl/programs/opencl_kernel_cache.h"

#include <stdexcept>

#include "opencl/context/opencl_api_counters.h"
#include "opencl/programs/kilnworks.h"

namespace varnix {
namespace {

// Owns one thread's kernels and releases them when the thread ends.
class ThreadKernelStore {
 public:
  ThreadKernelStore() = default;
  ThreadKernelStore(const ThreadKernelStore&) = delete;
  ThreadKernelStore& operator=(const ThreadKernelStore&) = delete;
  // Runs at thread exit, releasing and counting every kernel this thread created.
  ~ThreadKernelStore() {
    for (auto& [key, kernel] : kernels) {
      clReleaseKernel(kernel);
      NoteOpenClReleaseKernel();
    }
  }

  OpenClKernelCache::KernelStore kernels;
};

ThreadKernelStore& CurrentThreadStore() {
  // Each thread constructs its own store on its first call.
  thread_local ThreadKernelStore store;
  return store;
}

}  // namespace

OpenClKernelCache& OpenClKernelCache::Instance() {
  static OpenClKernelCache instance;
  return instance;
}

cl_kernel OpenClKernelCache::GetKernel(std::string_view program, std::string_view kernel) {
  KernelStore& store = CurrentThreadStore().kernels;
  // KeyView lookup allocates nothing, thanks to the transparent hash and equality.
  if (const auto it = store.find(KeyView{program, kernel}); it != store.end()) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return it->second;
  }
  // May trigger or wait for a program build; its exception propagates and nothing is cached.
  cl_program built = Kilnworks::Instance().GetProgram(program);
  const std::string kernel_name(kernel);
  cl_int status = CL_SUCCESS;
  cl_kernel created = clCreateKernel(built, kernel_name.c_str(), &status);
  // Nothing is stored on failure, so the next call tries again.
  if (status != CL_SUCCESS || created == nullptr) {
    if (created != nullptr) clReleaseKernel(created);
    throw std::runtime_error("OpenClKernelCache: failed to create kernel '" + kernel_name + "' from program '" +
                             std::string(program) + "': OpenCL error " + std::to_string(status));
  }
  NoteOpenClCreateKernel();
  // Stored only for this thread; other threads create their own kernel for the same pair.
  store.emplace(Key{std::string(program), kernel_name}, created);
  creations_.fetch_add(1, std::memory_order_relaxed);
  return created;
}

// Reports only the calling thread's store.
bool OpenClKernelCache::IsCached(std::string_view program, std::string_view kernel) const {
  const KernelStore& store = CurrentThreadStore().kernels;
  return store.find(KeyView{program, kernel}) != store.end();
}

}  // namespace varnix
