// Element-wise ReLU and multiplication on device floats: tensor views of any strides, raw contiguous
// ranges, and (ReLU) pitched CV_32F device images.
#pragma once

#include <cstdint>

#include "include/gpu/device_image.h"
#include "include/gpu/device_tensor.h"
#include "tensorel_export.h"

namespace varnix::cuda::nn {

// out = max(in, 0); a NaN input gives 0. Shapes must match; strides are free.
TENSOREL_EXPORT void Relu(const DeviceTensor& in, DeviceTensor& out, CUstream_st* stream);
TENSOREL_EXPORT void Relu(const float* in, float* out, int64_t n, CUstream_st* stream);
// `out` is (re)allocated to the input's size and type.
TENSOREL_EXPORT void Relu(const gpu::DeviceImage& in, gpu::DeviceImage& out, gpu::DeviceStream* stream);
TENSOREL_EXPORT void ReluInplace(DeviceTensor& tensor, CUstream_st* stream);
TENSOREL_EXPORT void ReluInplace(float* data, int64_t n, CUstream_st* stream);
TENSOREL_EXPORT void ReluInplace(gpu::DeviceImage& image, gpu::DeviceStream* stream);

// out = a * b element-wise.
TENSOREL_EXPORT void Mul(const DeviceTensor& a, const DeviceTensor& b, DeviceTensor& out, CUstream_st* stream);
TENSOREL_EXPORT void Mul(const float* a, const float* b, float* out, int64_t n, CUstream_st* stream);
TENSOREL_EXPORT void MulInplace(DeviceTensor& a, const DeviceTensor& b, CUstream_st* stream);
TENSOREL_EXPORT void MulInplace(float* a, const float* b, int64_t n, CUstream_st* stream);

}  // namespace varnix::cuda::nn
