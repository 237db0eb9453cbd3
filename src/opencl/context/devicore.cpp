/*
 * Owns the process's single OpenCL context and its command queues, and decides which queue each
 * caller gets. Initialize or TryInitialize picks a device, builds a context that may share with
 * OpenGL or D3D11, and creates a product queue and a scope queue. One mutex guards that setup and
 * every later getter. Queue() prefers a queue pinned to the calling thread by an
 * OpenClThreadQueueScope, then a profiling override, then the product queue. Once stored, the
 * context and queues are released only by the destructor of the static instance.
 */
#include "opencl/context/devicore.h"

#include <CL/cl_gl.h>

#include <stdexcept>
#include <vector>

#include "opencl/context/opencl_device_choice.h"
#include "opencl/context/opencl_sharing.h"

namespace varnix {
namespace {

// Per-thread, so Queue() reads it without taking the mutex; null means no scope is active on this
// thread.
thread_local cl_command_queue t_thread_queue = nullptr;

std::function<void()>& FailedAttemptHook() {
  static std::function<void()> hook;
  return hook;
}

[[noreturn]] void Fatal(const std::string& what) { throw std::runtime_error("[FATAL] Devicore: " + what); }

std::vector<cl_context_properties> ContextProperties(cl_platform_id platform,
                                                     const OpenClInitializationOptions& options) {
  // The list is key/value pairs ended by a zero; OpenGL sharing needs both the GL context and the
  // device context, and D3D11 is used only when OpenGL is not.
  std::vector<cl_context_properties> properties{CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform)};
  if (options.gl_context != nullptr && options.gl_device_context != nullptr) {
    properties.insert(properties.end(),
                      {CL_GL_CONTEXT_KHR, reinterpret_cast<cl_context_properties>(options.gl_context), CL_WGL_HDC_KHR,
                       reinterpret_cast<cl_context_properties>(options.gl_device_context)});
  } else if (options.d3d11_device != nullptr) {
    properties.insert(properties.end(), {detail::kClContextD3D11DeviceKhr,
                                         reinterpret_cast<cl_context_properties>(options.d3d11_device)});
  }
  properties.push_back(0);
  return properties;
}

cl_command_queue CreateQueue(cl_context context, cl_device_id device, cl_command_queue_properties properties) {
  cl_int status = CL_SUCCESS;
  cl_command_queue queue = clCreateCommandQueue(context, device, properties, &status);
  // A queue returned alongside an error status is released, so a failure leaves no handle behind
  // and callers only test for null.
  if (status != CL_SUCCESS && queue != nullptr) {
    clReleaseCommandQueue(queue);
    return nullptr;
  }
  return status == CL_SUCCESS ? queue : nullptr;
}

}  // namespace

OpenClThreadQueueScope::OpenClThreadQueueScope(cl_command_queue queue) : saved_(t_thread_queue), active_(true) {
  t_thread_queue = queue;
}

OpenClThreadQueueScope::OpenClThreadQueueScope(OpenClThreadQueueScope&& other) noexcept
    : saved_(other.saved_), active_(other.active_) {
  // The moved-from scope stops restoring, so only the new owner puts the saved queue back.
  other.active_ = false;
}

OpenClThreadQueueScope& OpenClThreadQueueScope::operator=(OpenClThreadQueueScope&& other) noexcept {
  if (this != &other) {
    // The queue this scope replaced is restored first, before taking over the other scope's saved
    // value.
    Restore();
    saved_ = other.saved_;
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

OpenClThreadQueueScope::~OpenClThreadQueueScope() { Restore(); }

void OpenClThreadQueueScope::Restore() noexcept {
  if (active_) t_thread_queue = saved_;
  active_ = false;
}

Devicore& Devicore::Instance() {
  static Devicore instance;
  return instance;
}

Devicore::~Devicore() {
  // The override only aliases the profiling queue, so it is cleared rather than released; each
  // owned queue goes before the context it was created on.
  queue_override_ = nullptr;
  for (cl_command_queue queue : {scope_queue_, profiling_queue_, product_queue_}) {
    if (queue != nullptr) clReleaseCommandQueue(queue);
  }
  if (context_ != nullptr) clReleaseContext(context_);
}

void Devicore::Initialize(const OpenClInitializationOptions& options) {
  std::lock_guard lock(mutex_);
  InitializeLocked(options);
}

void Devicore::InitializeLocked(const OpenClInitializationOptions& options) {
  // A repeat call does nothing unless it asks for a sharing mode the existing context lacks; for
  // example, a GL context passed after a plain start throws.
  if (initialized_) {
    if (options.gl_context != nullptr && !gl_sharing_) {
      Fatal("OpenCL was already initialized without OpenGL sharing.");
    }
    if (options.d3d11_device != nullptr && !d3d11_sharing_) {
      Fatal("OpenCL was already initialized without D3D11 sharing.");
    }
    return;
  }
  // Set before anything can throw, so a failing Initialize still counts as an attempt.
  initialization_attempted_ = true;
  if (options.d3d11_device != nullptr && (options.gl_context != nullptr || options.gl_device_context != nullptr)) {
    Fatal("D3D11 sharing and OpenGL sharing are mutually exclusive.");
  }
  const std::vector<detail::OpenClDeviceCandidate> candidates = detail::EnumerateOpenClDeviceCandidates();
  const detail::OpenClDeviceCandidate& chosen = detail::ChooseOpenClDevice(candidates, options);

  const std::vector<cl_context_properties> properties = ContextProperties(chosen.platform, options);
  cl_int status = CL_SUCCESS;
  cl_context context = clCreateContext(properties.data(), 1, &chosen.device, nullptr, nullptr, &status);
  if (status != CL_SUCCESS || context == nullptr) {
    if (context != nullptr) clReleaseContext(context);
    Fatal("failed to create OpenCL context.");
  }
  // Profiling is tried first for the product queue; a device that refuses it gets a plain queue
  // instead.
  cl_command_queue product = CreateQueue(context, chosen.device, CL_QUEUE_PROFILING_ENABLE);
  if (product == nullptr) product = CreateQueue(context, chosen.device, 0);
  if (product == nullptr) {
    clReleaseContext(context);
    Fatal("failed to create OpenCL command queue.");
  }
  cl_command_queue scope = CreateQueue(context, chosen.device, 0);
  // On failure, what this call has created is released before throwing, newest first.
  if (scope == nullptr) {
    clReleaseCommandQueue(product);
    clReleaseContext(context);
    Fatal("failed to create OpenCL scope queue.");
  }
  // Members are assigned only after every handle exists, so a throw above leaves the previous
  // state, including initialized_, as it was.
  platform_ = chosen.platform;
  device_ = chosen.device;
  context_ = context;
  product_queue_ = product;
  scope_queue_ = scope;
  capabilities_ = chosen.capabilities;
  d3d11_sharing_ = options.d3d11_device != nullptr;
  gl_sharing_ = options.gl_context != nullptr && options.gl_device_context != nullptr;
  initialized_ = true;
  // A success clears an error kept by an earlier TryInitialize.
  last_error_.clear();
}

bool Devicore::TryInitialize(const OpenClInitializationOptions& options) {
  // The failure is recorded under the same lock as the attempt: a success on another thread in
  // between would otherwise be followed by this older failure.
  std::lock_guard lock(mutex_);
  std::string error;
  try {
    InitializeLocked(options);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "[FATAL] Devicore: unknown initialization error.";
  }
  // The hook runs while the mutex is held, so it must not call a locking Devicore method.
  if (FailedAttemptHook()) FailedAttemptHook()();
  initialization_attempted_ = true;
  // An already-initialised instance that rejects a sharing request ends here too, so initialized_
  // may be true while last_error_ is set.
  last_error_ = std::move(error);
  return false;
}

void Devicore::SetFailedAttemptHookForTesting(std::function<void()> hook) { FailedAttemptHook() = std::move(hook); }

bool Devicore::IsInitialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

bool Devicore::InitializationAttempted() const {
  std::lock_guard lock(mutex_);
  return initialization_attempted_;
}

std::string Devicore::LastInitializationError() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

cl_platform_id Devicore::Platform() const {
  std::lock_guard lock(mutex_);
  return platform_;
}

cl_device_id Devicore::Device() const {
  std::lock_guard lock(mutex_);
  return device_;
}

cl_context Devicore::Context() const {
  std::lock_guard lock(mutex_);
  return context_;
}

cl_command_queue Devicore::Queue() const {
  // A scope on this thread wins without locking, even over the profiling override.
  if (t_thread_queue != nullptr) return t_thread_queue;
  std::lock_guard lock(mutex_);
  return queue_override_ != nullptr ? queue_override_ : product_queue_;
}

cl_command_queue Devicore::ProductQueue() const {
  std::lock_guard lock(mutex_);
  return product_queue_;
}

cl_command_queue Devicore::ScopeQueue() {
  std::lock_guard lock(mutex_);
  // Normally created by initialisation; recreated here only if the stored handle is null.
  if (scope_queue_ != nullptr) return scope_queue_;
  if (!initialized_ || context_ == nullptr || device_ == nullptr) {
    Fatal("ScopeQueue requires an initialized context.");
  }
  scope_queue_ = CreateQueue(context_, device_, 0);
  if (scope_queue_ == nullptr) Fatal("failed to create OpenCL scope queue.");
  return scope_queue_;
}

bool Devicore::HasProfilingQueue() const {
  std::lock_guard lock(mutex_);
  return profiling_queue_ != nullptr;
}

void Devicore::InstallProfilingQueueOverride() {
  std::lock_guard lock(mutex_);
  if (!initialized_ || context_ == nullptr || device_ == nullptr) {
    Fatal("InstallProfilingQueueOverride requires an initialized context.");
  }
  // The profiling queue is created once and reused by later installs; ClearQueueOverride drops the
  // override but keeps the queue.
  if (profiling_queue_ == nullptr) {
    profiling_queue_ = CreateQueue(context_, device_, CL_QUEUE_PROFILING_ENABLE);
    if (profiling_queue_ == nullptr) Fatal("failed to create profiling-enabled command queue.");
  }
  queue_override_ = profiling_queue_;
}

bool Devicore::ProfilingQueueInstalled() const {
  std::lock_guard lock(mutex_);
  // Comparing with null first keeps this false before any profiling queue exists, when both
  // handles are null.
  return queue_override_ != nullptr && queue_override_ == profiling_queue_;
}

void Devicore::ClearQueueOverride() {
  std::lock_guard lock(mutex_);
  queue_override_ = nullptr;
}

OpenClThreadQueueScope Devicore::EnterThreadQueueScope(cl_command_queue queue) {
  // A null queue would look like no scope at all to Queue(), so it is refused.
  if (queue == nullptr) {
    throw std::invalid_argument("Devicore::EnterThreadQueueScope: queue must not be null.");
  }
  return OpenClThreadQueueScope(queue);
}

bool Devicore::GLSharingEnabled() const {
  std::lock_guard lock(mutex_);
  return gl_sharing_;
}

bool Devicore::D3D11SharingEnabled() const {
  std::lock_guard lock(mutex_);
  return d3d11_sharing_;
}

const OpenClDeviceCapabilities& Devicore::Capabilities() const {
  std::lock_guard lock(mutex_);
  // Read under the lock, but the returned reference is used after the lock is released;
  // capabilities_ is written only by initialisation.
  if (!initialized_) Fatal("capabilities requested before initialization.");
  return capabilities_;
}

}  // namespace varnix
