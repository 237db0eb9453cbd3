// Keeps what the queued work of one call still reads or writes alive until the stream has run that
// work, without a host wait. At the end of the call one event marks the stream's position; the kept
// objects are dropped by a later call once the event has completed. They cannot be dropped from a
// stream callback instead: freeing device memory is a CUDA call, which callbacks must not make.
//
//   gpu::StreamKeepAlive keep(stream);   // first drops what earlier calls kept and is done with
//   ... queue work reading `old` ...
//   keep.Keep(old);                      // a reference-counted image, or any copyable owner
//
// The list of kept objects is one per library that includes this header; it is never destroyed, so
// objects still kept when the process ends are not released during static destruction.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "include/gpu/cuda_portability.h"

namespace varnix::gpu {

class StreamKeepAlive {
 public:
  explicit StreamKeepAlive(cudaStream_t stream) : stream_(stream) { DropReached(); }
  ~StreamKeepAlive() {
    if (kept_.empty()) return;
    cudaEvent_t event = nullptr;
    if (cudaEventCreateWithFlags(&event, cudaEventDisableTiming) == cudaSuccess &&
        cudaEventRecord(event, stream_) == cudaSuccess) {
      Pending& pending = ThePending();
      std::lock_guard lock(pending.mutex);
      pending.entries.push_back({event, std::move(kept_)});
      return;
    }
    // Without an event the only safe release is after the stream has finished.
    if (event != nullptr) static_cast<void>(cudaEventDestroy(event));
    static_cast<void>(cudaGetLastError());
    static_cast<void>(cudaStreamSynchronize(stream_));
  }
  StreamKeepAlive(const StreamKeepAlive&) = delete;
  StreamKeepAlive& operator=(const StreamKeepAlive&) = delete;

  template <typename T>
  void Keep(T object) {
    kept_.push_back(std::make_shared<T>(std::move(object)));
  }

 private:
  struct Entry {
    cudaEvent_t event;
    std::vector<std::shared_ptr<void>> objects;
  };
  struct Pending {
    std::mutex mutex;
    std::vector<Entry> entries;
  };

  static Pending& ThePending() {
    static Pending* const pending = new Pending;
    return *pending;
  }

  // A query failing for any reason other than "not ready" means the work will never use the objects.
  static void DropReached() {
    std::vector<Entry> reached;
    {
      Pending& pending = ThePending();
      std::lock_guard lock(pending.mutex);
      for (auto it = pending.entries.begin(); it != pending.entries.end();) {
        if (cudaEventQuery(it->event) == cudaErrorNotReady) {
          ++it;
        } else {
          reached.push_back(std::move(*it));
          it = pending.entries.erase(it);
        }
      }
    }
    for (Entry& entry : reached) static_cast<void>(cudaEventDestroy(entry.event));
    static_cast<void>(cudaGetLastError());
  }

  cudaStream_t stream_;
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace varnix::gpu
