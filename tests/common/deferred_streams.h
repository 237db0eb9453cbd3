// Runs the stream work of a scope in the host backend's deferred mode, where work runs later on stream
// threads and memory released while queued work uses it is caught by AddressSanitizer.
#pragma once

#include "gpu_host/host_control.h"

namespace varnix::test {

class DeferredStreamsScope {
 public:
  DeferredStreamsScope() { gpu_host::SetStreamMode(gpu_host::StreamMode::Deferred); }
  ~DeferredStreamsScope() { gpu_host::SetStreamMode(gpu_host::StreamMode::Immediate); }
  DeferredStreamsScope(const DeferredStreamsScope&) = delete;
  DeferredStreamsScope& operator=(const DeferredStreamsScope&) = delete;
};

}  // namespace varnix::test
