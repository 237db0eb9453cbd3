/*
 * Creates, wraps and waits on runtime streams, each held by a shared_ptr whose deleter decides
 * whether the stream is destroyed. Created streams are destroyed with their last copy; wrapped and
 * null ones never are.
 */
#include "gpu_host/device_stream.h"

#include <opencv2/core.hpp>

#include "gpu_host/runtime_api.h"

namespace varnix::gpu_host {

DeviceStream::DeviceStream() {
  cudaStream_t created = nullptr;
  const cudaError_t error = cudaStreamCreate(&created);
  if (error != cudaSuccess) CV_Error(cv::Error::GpuApiCallError, cudaGetErrorString(error));
  stream_.reset(created, [](CUstream_st* stream) { cudaStreamDestroy(stream); });
}

DeviceStream& DeviceStream::Null() {
  // The empty shared_ptr makes handle() null, which the runtime treats as the default stream.
  static DeviceStream null_stream{std::shared_ptr<CUstream_st>()};
  return null_stream;
}

DeviceStream DeviceStream::Wrap(cudaStream_t stream) {
  return DeviceStream(std::shared_ptr<CUstream_st>(stream, [](CUstream_st*) {}));
}

// Any status other than cudaSuccess, errors included, reports the stream as not complete.
bool DeviceStream::queryIfComplete() const { return cudaStreamQuery(handle()) == cudaSuccess; }

void DeviceStream::waitForCompletion() {
  const cudaError_t error = cudaStreamSynchronize(handle());
  if (error != cudaSuccess) CV_Error(cv::Error::GpuApiCallError, cudaGetErrorString(error));
}

}  // namespace varnix::gpu_host
