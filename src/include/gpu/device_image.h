// Device images and streams under backend-neutral names. In the cuda backend they are OpenCV's
// cv::cuda::GpuMat and cv::cuda::Stream; in the host backend, project classes with the same members
// (Debian's OpenCV is built without CUDA, so its GpuMat cannot hold memory).
#pragma once

#include "include/gpu/cuda_portability.h"

#if defined(VARNIX_GPU_BACKEND_CUDA)
#include <opencv2/core/cuda.hpp>
#include <opencv2/core/cuda_stream_accessor.hpp>

namespace varnix::gpu {

using DeviceImage = cv::cuda::GpuMat;
using DeviceStream = cv::cuda::Stream;

// The runtime stream behind a stream object (null for the default stream). Stream::cudaPtr is what
// StreamAccessor::getStream returns, and unlike it is exported by OpenCV builds without CUDA too, so
// programs using this link against either.
inline cudaStream_t StreamHandle(const DeviceStream& stream) { return static_cast<cudaStream_t>(stream.cudaPtr()); }
// A stream object for a runtime stream the caller keeps alive.
inline DeviceStream WrapStream(cudaStream_t stream) { return cv::cuda::StreamAccessor::wrapStream(stream); }

}  // namespace varnix::gpu
#else
#include "gpu_host/device_image.h"
#include "gpu_host/device_stream.h"

namespace varnix::gpu {

using DeviceImage = gpu_host::DeviceImage;
using DeviceStream = gpu_host::DeviceStream;

// The runtime stream behind a stream object (null for the default stream).
inline cudaStream_t StreamHandle(const DeviceStream& stream) { return stream.handle(); }
// A stream object for a runtime stream the caller keeps alive.
inline DeviceStream WrapStream(cudaStream_t stream) { return DeviceStream::Wrap(stream); }

}  // namespace varnix::gpu
#endif
