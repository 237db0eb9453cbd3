#include "tensorel/layout.h"

#include <stdexcept>
#include <string>

#include "include/gpu/cuda_portability.h"
#include "tensorel/grid_stride.h"

namespace varnix::cuda::nn {
namespace {

struct HwcLayout {
  int32_t N, H, W, C;
  int64_t stride_n, stride_h, stride_w, stride_c;
  float* data;
};

struct NchwLayout {
  int32_t N, C, H, W;
  int64_t stride_n, stride_c, stride_h, stride_w;
  float* dst;        // set when the NCHW tensor is written
  const float* src;  // set when it is read
};

// A 4-D window of a strided tensor, gathered into a contiguous NCHW output.
struct StridedWindow {
  int64_t shape[4];
  int64_t strides[4];
};

struct ConcatMeta {
  int64_t N, Ca, Cb, H, W;
  int64_t a_strides[4];
  int64_t b_strides[4];
};

__device__ __forceinline__ float GatherWindow(const float* in, const StridedWindow& w, int64_t i) {
  const int64_t x = i % w.shape[3];
  const int64_t y = (i / w.shape[3]) % w.shape[2];
  const int64_t c = (i / (w.shape[3] * w.shape[2])) % w.shape[1];
  const int64_t n = i / (w.shape[3] * w.shape[2] * w.shape[1]);
  return in[n * w.strides[0] + c * w.strides[1] + y * w.strides[2] + x * w.strides[3]];
}

__global__ void ConcatChannelsContiguousKernel(const float* a, const float* b, float* out, int64_t N, int64_t Ca,
                                               int64_t Cb, int64_t plane) {
  const int64_t C = Ca + Cb;
  const int64_t total = N * C * plane;
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int64_t p = i % plane;
    const int64_t c = (i / plane) % C;
    const int64_t n = i / (plane * C);
    out[i] = c < Ca ? a[(n * Ca + c) * plane + p] : b[(n * Cb + c - Ca) * plane + p];
  }
}

__global__ void ConcatChannelsKernel(const float* a, const float* b, float* out, ConcatMeta m) {
  const int64_t C = m.Ca + m.Cb;
  const int64_t total = m.N * C * m.H * m.W;
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int64_t x = i % m.W;
    const int64_t y = (i / m.W) % m.H;
    const int64_t c = (i / (m.W * m.H)) % C;
    const int64_t n = i / (m.W * m.H * C);
    out[i] = c < m.Ca ? a[n * m.a_strides[0] + c * m.a_strides[1] + y * m.a_strides[2] + x * m.a_strides[3]]
                      : b[n * m.b_strides[0] + (c - m.Ca) * m.b_strides[1] + y * m.b_strides[2] + x * m.b_strides[3]];
  }
}

__global__ void SliceChannelsKernel(const float* in, float* out, StridedWindow window, int64_t total) {
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) out[i] = GatherWindow(in, window, i);
}

__global__ void CenterCropSpatialKernel(const float* in, float* out, StridedWindow window, int64_t total) {
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) out[i] = GatherWindow(in, window, i);
}

__global__ void PackHwcToNchwKernel(HwcLayout src, NchwLayout dst) {
  const int64_t total = int64_t{dst.N} * dst.C * dst.H * dst.W;
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int64_t x = i % dst.W;
    const int64_t y = (i / dst.W) % dst.H;
    const int64_t c = (i / (int64_t{dst.W} * dst.H)) % dst.C;
    const int64_t n = i / (int64_t{dst.W} * dst.H * dst.C);
    dst.dst[i] = src.data[n * src.stride_n + y * src.stride_h + x * src.stride_w + c * src.stride_c];
  }
}

__global__ void UnpackNchwToHwcKernel(NchwLayout src, HwcLayout dst) {
  const int64_t total = int64_t{dst.N} * dst.H * dst.W * dst.C;
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int64_t c = i % dst.C;
    const int64_t x = (i / dst.C) % dst.W;
    const int64_t y = (i / (int64_t{dst.C} * dst.W)) % dst.H;
    const int64_t n = i / (int64_t{dst.C} * dst.W * dst.H);
    dst.data[i] = src.src[n * src.stride_n + c * src.stride_c + y * src.stride_h + x * src.stride_w];
  }
}

__global__ void PackGpuMatHwcToNchwKernel(const unsigned char* image, size_t step, float* nchw, int C, int H, int W) {
  const int64_t total = int64_t{C} * H * W;
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int64_t x = i % W;
    const int64_t y = (i / W) % H;
    const int64_t c = i / (int64_t{W} * H);
    nchw[i] = reinterpret_cast<const float*>(image + y * step)[x * C + c];
  }
}

__global__ void UnpackNchwToGpuMatHwcKernel(const float* nchw, unsigned char* image, size_t step, int C, int H, int W) {
  const int64_t total = int64_t{C} * H * W;
  for (int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int64_t c = i % C;
    const int64_t x = (i / C) % W;
    const int64_t y = i / (int64_t{C} * W);
    reinterpret_cast<float*>(image + y * step)[x * C + c] = nchw[(c * H + y) * W + x];
  }
}

dim3 Blocks(int64_t n) { return dim3(ChooseGridSize(n, kGridStrideThreads)); }
dim3 Threads() { return dim3(kGridStrideThreads); }

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// Contiguity of a view whose rank may be corrupt: a rank beyond the eight slots is refused rather
// than read past.
bool Contiguous(const DeviceTensor& t) {
  if (static_cast<unsigned>(t.rank) > static_cast<unsigned>(DeviceTensor::kMaxRank)) {
    Fail("DeviceTensor: rank out of range");
  }
  return t.IsContiguous();
}

bool SameExtents(const DeviceTensor& t, int64_t n, int64_t c, int64_t h, int64_t w) {
  return t.shape[0] == n && t.shape[1] == c && t.shape[2] == h && t.shape[3] == w;
}

void CopyDeviceToDevice(float* dst, const float* src, int64_t count, cudaStream_t stream, const char* async_label,
                        const char* sync_label) {
  const size_t bytes = static_cast<size_t>(count) * sizeof(float);
  if (stream != nullptr) {
    CheckCuda(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToDevice, stream), async_label);
  } else {
    CheckCuda(cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToDevice), sync_label);
  }
}

void RequireSliceInput(const DeviceTensor& in, const char* name) {
  if (in.rank != 4) Fail(std::string(name) + ": input must be rank-4 NCHW");
  if (in.data == nullptr) Fail(std::string(name) + ": null data");
}

void RequireChannelRange(const DeviceTensor& in, int first_channel, int channel_count, const char* name) {
  if (first_channel < 0 || channel_count < 0 || int64_t{first_channel} + channel_count > in.shape[1]) {
    Fail(std::string(name) + ": channel range out of bounds");
  }
}

DeviceTensor ChannelView(const DeviceTensor& in, int first_channel, int channel_count) {
  DeviceTensor view = in;
  view.data = in.data + int64_t{first_channel} * in.shape[2] * in.shape[3];
  view.shape[1] = channel_count;
  return view;
}

HwcLayout ParseHwc(const DeviceTensor& t) {
  if (t.rank != 3 && t.rank != 4) Fail("PackHwcToNchw: HWC tensor must be rank-3 [H,W,C] or rank-4 [N,H,W,C]");
  if (t.data == nullptr) Fail("PackHwcToNchw: null HWC data");
  const int o = t.rank - 3;
  HwcLayout layout{};
  layout.N = o == 0 ? 1 : static_cast<int32_t>(t.shape[0]);
  layout.H = static_cast<int32_t>(t.shape[o]);
  layout.W = static_cast<int32_t>(t.shape[o + 1]);
  layout.C = static_cast<int32_t>(t.shape[o + 2]);
  layout.stride_n = o == 0 ? 0 : t.strides[0];
  layout.stride_h = t.strides[o];
  layout.stride_w = t.strides[o + 1];
  layout.stride_c = t.strides[o + 2];
  layout.data = t.data;
  return layout;
}

NchwLayout ParseNchw(const DeviceTensor& t) {
  if (t.rank != 3 && t.rank != 4) Fail("layout: NCHW tensor must be rank-3 [C,H,W] or rank-4 [N,C,H,W]");
  if (t.data == nullptr) Fail("layout: null NCHW data");
  const int o = t.rank - 3;
  NchwLayout layout{};
  layout.N = o == 0 ? 1 : static_cast<int32_t>(t.shape[0]);
  layout.C = static_cast<int32_t>(t.shape[o]);
  layout.H = static_cast<int32_t>(t.shape[o + 1]);
  layout.W = static_cast<int32_t>(t.shape[o + 2]);
  layout.stride_n = o == 0 ? 0 : t.strides[0];
  layout.stride_c = t.strides[o];
  layout.stride_h = t.strides[o + 1];
  layout.stride_w = t.strides[o + 2];
  return layout;
}

bool SameGeometry(const HwcLayout& h, const NchwLayout& n) {
  return h.N == n.N && h.C == n.C && h.H == n.H && h.W == n.W;
}

int64_t Elements(const NchwLayout& n) { return int64_t{n.N} * n.C * n.H * n.W; }

cudaStream_t ImageStream(gpu::DeviceStream* stream) { return stream == nullptr ? nullptr : gpu::StreamHandle(*stream); }

}  // namespace

void ConcatChannels(const DeviceTensor& a, const DeviceTensor& b, DeviceTensor& out, CUstream_st* stream) {
  const std::pair<const DeviceTensor*, const char*> operands[] = {{&a, "a"}, {&b, "b"}, {&out, "out"}};
  for (const auto& [tensor, name] : operands) {
    if (tensor->rank != 4) Fail(std::string("ConcatChannels: ") + name + " must be rank-4 NCHW");
    if (tensor->data == nullptr) Fail(std::string("ConcatChannels: ") + name + " has null data");
  }
  if (!out.IsContiguous()) Fail("ConcatChannels: output must be contiguous NCHW");
  const int64_t N = a.shape[0], Ca = a.shape[1], Cb = b.shape[1], H = a.shape[2], W = a.shape[3];
  if (N != b.shape[0]) Fail("ConcatChannels: batch size mismatch");
  if (H != b.shape[2] || W != b.shape[3]) Fail("ConcatChannels: spatial size mismatch");
  if (!SameExtents(out, N, Ca + Cb, H, W)) Fail("ConcatChannels: output shape must be [N, Ca+Cb, H, W]");
  if (Ca < 0 || Cb < 0 || H < 0 || W < 0 || N < 0) Fail("ConcatChannels: negative dimensions");
  const int64_t total = out.Numel();
  if (total == 0) return;
  cudaStream_t st = ResolveStream(stream);
  if (a.IsContiguous() && b.IsContiguous()) {
    CheckCuda(gpu::launch(ConcatChannelsContiguousKernel, Blocks(total), Threads(), 0, st, a.data, b.data, out.data, N,
                          Ca, Cb, H * W),
              "ConcatChannelsContiguousKernel launch");
    return;
  }
  ConcatMeta meta{N, Ca, Cb, H, W, {}, {}};
  for (int d = 0; d < 4; ++d) {
    meta.a_strides[d] = a.strides[d];
    meta.b_strides[d] = b.strides[d];
  }
  CheckCuda(gpu::launch(ConcatChannelsKernel, Blocks(total), Threads(), 0, st, a.data, b.data, out.data, meta),
            "ConcatChannelsKernel launch");
}

void SliceChannels(const DeviceTensor& in, DeviceTensor& out, int first_channel, int channel_count,
                   CUstream_st* stream) {
  RequireSliceInput(in, "SliceChannels");
  RequireChannelRange(in, first_channel, channel_count, "SliceChannels");
  if (out.data == nullptr || out.rank != 4) Fail("SliceChannels: out must be rank-4 with valid data");
  if (!out.IsContiguous()) Fail("SliceChannels: out must be contiguous");
  const int64_t N = in.shape[0], C = in.shape[1], H = in.shape[2], W = in.shape[3];
  if (!SameExtents(out, N, channel_count, H, W)) Fail("SliceChannels: out shape must be [N, channel_count, H, W]");
  const int64_t total = out.Numel();
  if (total == 0) return;
  cudaStream_t st = ResolveStream(stream);
  if (in.IsContiguous()) {
    const int64_t plane = H * W;
    if (N == 1) {
      CopyDeviceToDevice(out.data, in.data + first_channel * plane, channel_count * plane, st,
                         "SliceChannels D2D memcpyAsync", "SliceChannels D2D memcpy");
      return;
    }
    for (int64_t n = 0; n < N; ++n) {
      CopyDeviceToDevice(out.data + n * channel_count * plane, in.data + (n * C + first_channel) * plane,
                         channel_count * plane, st, "SliceChannels batch D2D async", "SliceChannels batch D2D");
    }
    return;
  }
  StridedWindow window{{N, channel_count, H, W}, {in.strides[0], in.strides[1], in.strides[2], in.strides[3]}};
  CheckCuda(gpu::launch(SliceChannelsKernel, Blocks(total), Threads(), 0, st, in.data + first_channel * in.strides[1],
                        out.data, window, total),
            "SliceChannelsKernel launch");
}

DeviceTensor SliceChannelsView(const DeviceTensor& in, int first_channel, int channel_count) {
  RequireSliceInput(in, "SliceChannelsView");
  if (!in.IsContiguous()) Fail("SliceChannelsView: input must be contiguous NCHW (use SliceChannels to copy)");
  RequireChannelRange(in, first_channel, channel_count, "SliceChannelsView");
  return ChannelView(in, first_channel, channel_count);
}

void SplitChannels(const DeviceTensor& in, DeviceTensor& first, DeviceTensor& second, int first_channels,
                   CUstream_st* stream, bool prefer_view) {
  RequireSliceInput(in, "SplitChannels");
  const int64_t C = in.shape[1];
  if (first_channels < 0 || first_channels > C) Fail("SplitChannels: first_channels out of range");
  const int rest = static_cast<int>(C - first_channels);
  if (prefer_view && in.IsContiguous()) {
    first = ChannelView(in, 0, first_channels);
    second = ChannelView(in, first_channels, rest);
    return;
  }
  if (first.data == nullptr || second.data == nullptr) {
    Fail("SplitChannels: first/second must be pre-allocated when prefer_view is false or input is non-contiguous");
  }
  SliceChannels(in, first, 0, first_channels, stream);
  SliceChannels(in, second, first_channels, rest, stream);
}

std::pair<DeviceTensor, DeviceTensor> SplitChannelsView(const DeviceTensor& in, int first_channels) {
  RequireSliceInput(in, "SplitChannelsView");
  if (first_channels < 0 || first_channels > in.shape[1]) Fail("SplitChannelsView: first_channels out of range");
  const int rest = static_cast<int>(in.shape[1] - first_channels);
  return {SliceChannelsView(in, 0, first_channels), SliceChannelsView(in, first_channels, rest)};
}

CenterCropOffsets ComputeCenterCropOffsets(int src_h, int src_w, int target_h, int target_w) {
  if (src_h < 0 || src_w < 0 || target_h < 0 || target_w < 0) Fail("ComputeCenterCropOffsets: negative size");
  if (target_h > src_h || target_w > src_w) Fail("ComputeCenterCropOffsets: target exceeds source spatial size");
  CenterCropOffsets offsets;
  offsets.offset_y = (src_h - target_h) / 2;
  offsets.offset_x = (src_w - target_w) / 2;
  offsets.src_h = src_h;
  offsets.src_w = src_w;
  offsets.target_h = target_h;
  offsets.target_w = target_w;
  return offsets;
}

namespace {

void RequireCropInput(const DeviceTensor& in, const char* name) {
  if (in.rank != 4) Fail(std::string(name) + ": tensor must be rank-4 NCHW");
  if (in.data == nullptr) Fail(std::string(name) + ": null data");
}

// Spatial extents beyond int cannot be cropped by the int-sized offsets; they are refused as oversize.
int SpatialExtent(int64_t extent) { return extent > INT32_MAX ? -1 : static_cast<int>(extent); }

}  // namespace

void CenterCropSpatial(const DeviceTensor& in, DeviceTensor& out, int target_h, int target_w, CUstream_st* stream) {
  RequireCropInput(in, "CenterCropSpatial");
  if (out.data == nullptr || out.rank != 4) Fail("CenterCropSpatial: out must be rank-4 with valid data");
  if (!out.IsContiguous()) Fail("CenterCropSpatial: out must be contiguous");
  const CenterCropOffsets offsets =
      ComputeCenterCropOffsets(SpatialExtent(in.shape[2]), SpatialExtent(in.shape[3]), target_h, target_w);
  const int64_t N = in.shape[0], C = in.shape[1];
  if (!SameExtents(out, N, C, target_h, target_w))
    Fail("CenterCropSpatial: out shape must be [N, C, target_h, target_w]");
  const int64_t total = out.Numel();
  if (total == 0) return;
  cudaStream_t st = ResolveStream(stream);
  if (target_h == in.shape[2] && target_w == in.shape[3] && in.IsContiguous()) {
    CopyDeviceToDevice(out.data, in.data, total, st, "CenterCropSpatial identity D2D async",
                       "CenterCropSpatial identity D2D");
    return;
  }
  StridedWindow window{{N, C, target_h, target_w}, {in.strides[0], in.strides[1], in.strides[2], in.strides[3]}};
  const float* origin = in.data + offsets.offset_y * in.strides[2] + offsets.offset_x * in.strides[3];
  CheckCuda(gpu::launch(CenterCropSpatialKernel, Blocks(total), Threads(), 0, st, origin, out.data, window, total),
            "CenterCropSpatialKernel launch");
}

DeviceTensor CenterCropSpatialView(const DeviceTensor& in, int target_h, int target_w) {
  RequireCropInput(in, "CenterCropSpatialView");
  const CenterCropOffsets offsets =
      ComputeCenterCropOffsets(SpatialExtent(in.shape[2]), SpatialExtent(in.shape[3]), target_h, target_w);
  DeviceTensor view = in;
  view.data = in.data + offsets.offset_y * in.strides[2] + offsets.offset_x * in.strides[3];
  view.shape[2] = target_h;
  view.shape[3] = target_w;
  return view;
}

void CenterCropLike(const DeviceTensor& in, const DeviceTensor& spatial_ref, DeviceTensor& out, CUstream_st* stream) {
  RequireCropInput(spatial_ref, "CenterCropLike spatial_ref");
  CenterCropSpatial(in, out, SpatialExtent(spatial_ref.shape[2]), SpatialExtent(spatial_ref.shape[3]), stream);
}

void PackHwcToNchw(const DeviceTensor& hwc, DeviceTensor& nchw, CUstream_st* stream) {
  const HwcLayout src = ParseHwc(hwc);
  if (!Contiguous(nchw)) Fail("PackHwcToNchw: NCHW output must be contiguous");
  NchwLayout dst = ParseNchw(nchw);
  dst.dst = nchw.data;
  if (!SameGeometry(src, dst)) Fail("PackHwcToNchw: NCHW shape must be [N,C,H,W] matching HWC");
  const int64_t total = Elements(dst);
  if (total <= 0) return;
  CheckCuda(gpu::launch(PackHwcToNchwKernel, Blocks(total), Threads(), 0, ResolveStream(stream), src, dst),
            "PackHwcToNchwKernel launch");
}

void UnpackNchwToHwc(const DeviceTensor& nchw, DeviceTensor& hwc, CUstream_st* stream) {
  NchwLayout src = ParseNchw(nchw);
  src.src = nchw.data;
  if (!Contiguous(hwc)) Fail("UnpackNchwToHwc: HWC output must be contiguous");
  const HwcLayout dst = ParseHwc(hwc);
  if (!SameGeometry(dst, src)) Fail("UnpackNchwToHwc: HWC shape must match NCHW spatial/channels");
  const int64_t total = Elements(src);
  if (total <= 0) return;
  CheckCuda(gpu::launch(UnpackNchwToHwcKernel, Blocks(total), Threads(), 0, ResolveStream(stream), src, dst),
            "UnpackNchwToHwcKernel launch");
}

void PackHwcToNchw(const gpu::DeviceImage& image, DeviceTensor& nchw, CUstream_st* stream) {
  if (image.empty()) {
    if (nchw.Numel() == 0) return;
    Fail("PackHwcToNchw(GpuMat): empty input but non-empty NCHW");
  }
  if (image.depth() != CV_32F) Fail("PackHwcToNchw(GpuMat): only CV_32F is supported");
  if (nchw.data == nullptr || !Contiguous(nchw)) Fail("PackHwcToNchw(GpuMat): NCHW must be contiguous with valid data");
  const int C = image.channels();
  const bool planar4 = nchw.rank == 4 && SameExtents(nchw, 1, C, image.rows, image.cols);
  const bool planar3 =
      nchw.rank == 3 && nchw.shape[0] == C && nchw.shape[1] == image.rows && nchw.shape[2] == image.cols;
  if (!planar4 && !planar3) Fail("PackHwcToNchw(GpuMat): NCHW shape must be [1,C,H,W] or [C,H,W]");
  const int64_t total = int64_t{C} * image.rows * image.cols;
  if (total == 0) return;
  CheckCuda(gpu::launch(PackGpuMatHwcToNchwKernel, Blocks(total), Threads(), 0, ResolveStream(stream), image.data,
                        image.step, nchw.data, C, image.rows, image.cols),
            "PackGpuMatHwcToNchwKernel launch");
}

void PackHwcToNchw(const gpu::DeviceImage& image, DeviceTensor& nchw, gpu::DeviceStream* stream) {
  PackHwcToNchw(image, nchw, ImageStream(stream));
}

void UnpackNchwToHwc(const DeviceTensor& nchw, gpu::DeviceImage& image, CUstream_st* stream) {
  const NchwLayout src = ParseNchw(nchw);
  if (src.N != 1) Fail("UnpackNchwToHwc(GpuMat): only N=1 is supported");
  if (src.C < 1 || src.C > 512) Fail("UnpackNchwToHwc(GpuMat): invalid channel count");
  const int type = CV_MAKETYPE(CV_32F, src.C);
  if (image.empty() || image.rows != src.H || image.cols != src.W || image.type() != type) {
    image.create(src.H, src.W, type);
  }
  const int64_t total = int64_t{src.C} * src.H * src.W;
  if (total == 0) return;
  if (!Contiguous(nchw)) Fail("UnpackNchwToHwc(GpuMat): NCHW input must be contiguous");
  CheckCuda(gpu::launch(UnpackNchwToGpuMatHwcKernel, Blocks(total), Threads(), 0, ResolveStream(stream), nchw.data,
                        image.data, image.step, src.C, src.H, src.W),
            "UnpackNchwToGpuMatHwcKernel launch");
}

void UnpackNchwToHwc(const DeviceTensor& nchw, gpu::DeviceImage& image, gpu::DeviceStream* stream) {
  UnpackNchwToHwc(nchw, image, ImageStream(stream));
}

}  // namespace varnix::cuda::nn
