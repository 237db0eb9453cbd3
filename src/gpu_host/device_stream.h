// The host backend's stand-in for cv::cuda::Stream: a shared handle to a runtime stream.
#pragma once

#include <memory>

#include "gpu_host/runtime_types.h"
#include "gpuhost_export.h"

namespace varnix::gpu_host {

class GPUHOST_EXPORT DeviceStream {
 public:
  DeviceStream();  // a new stream; throws cv::Exception when the runtime refuses
  // The default (null) stream.
  static DeviceStream& Null();
  // A stream object for a runtime stream the caller keeps alive.
  static DeviceStream Wrap(cudaStream_t stream);

  bool queryIfComplete() const;
  void waitForCompletion();
  cudaStream_t handle() const { return stream_.get(); }

 private:
  explicit DeviceStream(std::shared_ptr<CUstream_st> stream) : stream_(std::move(stream)) {}
  std::shared_ptr<CUstream_st> stream_;
};

}  // namespace varnix::gpu_host
