// Devicore: the process's one OpenCL platform, device, context and command queues.
#pragma once

#include <CL/cl.h>

#include <functional>
#include <mutex>
#include <string>

#include "devicore_export.h"
#include "opencl/context/opencl_device_capabilities.h"
#include "opencl/context/opencl_initialization_options.h"

namespace varnix {

class Devicore;

// Puts a queue in force for the calling thread until the scope ends; scopes on one thread end in
// reverse order of creation.
class DEVICORE_EXPORT OpenClThreadQueueScope {
 public:
  OpenClThreadQueueScope(OpenClThreadQueueScope&& other) noexcept;
  OpenClThreadQueueScope& operator=(OpenClThreadQueueScope&& other) noexcept;
  OpenClThreadQueueScope(const OpenClThreadQueueScope&) = delete;
  OpenClThreadQueueScope& operator=(const OpenClThreadQueueScope&) = delete;
  ~OpenClThreadQueueScope();

 private:
  friend class Devicore;
  explicit OpenClThreadQueueScope(cl_command_queue queue);
  void Restore() noexcept;

  cl_command_queue saved_ = nullptr;
  bool active_ = false;
};

class DEVICORE_EXPORT Devicore {
 public:
  static Devicore& Instance();

  Devicore(const Devicore&) = delete;
  Devicore& operator=(const Devicore&) = delete;

  void Initialize(const OpenClInitializationOptions& options);
  // Initialize without throwing: false on failure, with the message kept for LastInitializationError().
  bool TryInitialize(const OpenClInitializationOptions& options);
  bool IsInitialized() const;
  bool InitializationAttempted() const;
  std::string LastInitializationError() const;

  cl_platform_id Platform() const;
  cl_device_id Device() const;
  cl_context Context() const;
  // The calling thread's scope queue if any, else the override, else the product queue.
  cl_command_queue Queue() const;
  cl_command_queue ProductQueue() const;
  cl_command_queue ScopeQueue();
  bool HasProfilingQueue() const;
  void InstallProfilingQueueOverride();
  bool ProfilingQueueInstalled() const;
  void ClearQueueOverride();
  // Throws std::invalid_argument for a null queue.
  OpenClThreadQueueScope EnterThreadQueueScope(cl_command_queue queue);
  bool GLSharingEnabled() const;
  bool D3D11SharingEnabled() const;
  // Valid for the life of the process; throws before initialisation.
  const OpenClDeviceCapabilities& Capabilities() const;

  // Test hook: runs inside TryInitialize after a failed attempt, before its failure is recorded.
  static void SetFailedAttemptHookForTesting(std::function<void()> hook);

 private:
  Devicore() = default;
  ~Devicore();

  void InitializeLocked(const OpenClInitializationOptions& options);

  mutable std::mutex mutex_;
  cl_platform_id platform_ = nullptr;
  cl_device_id device_ = nullptr;
  cl_context context_ = nullptr;
  cl_command_queue product_queue_ = nullptr;
  cl_command_queue scope_queue_ = nullptr;
  cl_command_queue profiling_queue_ = nullptr;
  cl_command_queue queue_override_ = nullptr;
  OpenClDeviceCapabilities capabilities_;
  bool initialized_ = false;
  bool initialization_attempted_ = false;
  bool d3d11_sharing_ = false;
  bool gl_sharing_ = false;
  std::string last_error_;
};

}  // namespace varnix
