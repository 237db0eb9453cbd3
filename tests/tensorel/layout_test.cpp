/*
 * Tests the layout operators on device tensors: channel concatenation, channel slices, views and
 * splits, centre crops, and HWC/NCHW conversion for both tensors and device images. The data
 * checks fill device buffers from seeded random host values, run an operator on a null or created
 * stream, copy the result back and compare it exactly with host indices built by At or by hand.
 * View functions are checked through pointer offsets, shapes and strides, with no data copied.
 * Errors are matched by their exact text through ErrorOf, so changing a message in the operators
 * breaks these tests.
 */
#include "tensorel/layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tensor_test_support.h"

namespace varnix::cuda::nn::testing {
namespace {

// Element (n, c, y, x) of a contiguous NCHW host array.
float At(const std::vector<float>& t, int C, int H, int W, int n, int c, int y, int x) {
  // The cast to size_t comes before the first multiplication, so the flat index is computed in
  // size_t rather than int. Example with C=5, H=4, W=5 at (1, 2, 3, 4): ((1*5+2)*4+3)*5+4 = 159.
  return t[((static_cast<std::size_t>(n) * C + c) * H + y) * W + x];
}

// a has 3 channels and b has 2, so out has 5. Output channels 0 to 2 must come from a, and
// channels 3 and 4 must come from b at channel c - 3.
TEST(ConcatChannelsTest, ContiguousAndStridedInputs) {
  const auto a = RandomValues(2 * 3 * 4 * 5, 61);
  const auto b = RandomValues(2 * 2 * 4 * 5, 62);
  auto da = ToDevice(a);
  auto db = ToDevice(b);
  DeviceBuffer<float> dout(2 * 5 * 4 * 5);
  DeviceTensor out = DeviceTensor::Contiguous(dout.data(), {2, 5, 4, 5});
  ConcatChannels(DeviceTensor::Contiguous(da.data(), {2, 3, 4, 5}), DeviceTensor::Contiguous(db.data(), {2, 2, 4, 5}),
                 out, nullptr);
  auto got = ToHost(dout);
  for (int n = 0; n < 2; ++n)
    for (int c = 0; c < 5; ++c)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
          // With c = 4, the expected value is read from channel 1 of b.
          const float want = c < 3 ? At(a, 3, 4, 5, n, c, y, x) : At(b, 2, 4, 5, n, c - 3, y, x);
          ASSERT_EQ(At(got, 5, 4, 5, n, c, y, x), want);
        }

  // b as a centre-cropped view of a larger tensor takes the strided kernel.
  const auto big = RandomValues(2 * 2 * 6 * 7, 63);
  auto dbig = ToDevice(big);
  // Cropping 6x7 down to 4x5 gives offsets (6-4)/2 = 1 and (7-5)/2 = 1. That is why the check
  // reads big at y + 1, x + 1. The view keeps the row and channel strides of the 6x7 tensor.
  const DeviceTensor cropped = CenterCropSpatialView(DeviceTensor::Contiguous(dbig.data(), {2, 2, 6, 7}), 4, 5);
  ConcatChannels(DeviceTensor::Contiguous(da.data(), {2, 3, 4, 5}), cropped, out, nullptr);
  got = ToHost(dout);
  // Only output channel 4 is checked here, which is the second channel of the cropped b. The
  // remaining output channels are written by this call as well.
  for (int n = 0; n < 2; ++n)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) ASSERT_EQ(At(got, 5, 4, 5, n, 4, y, x), At(big, 2, 6, 7, n, 1, y + 1, x + 1));

  // With no channels in a, out is b.
  DeviceTensor zero = DeviceTensor::Contiguous(da.data(), {2, 0, 4, 5});
  // out_b reinterprets the start of dout as 2 channels, so the first 2*2*4*5 = 160 floats must
  // equal b.
  DeviceTensor out_b = DeviceTensor::Contiguous(dout.data(), {2, 2, 4, 5});
  ConcatChannels(zero, DeviceTensor::Contiguous(db.data(), {2, 2, 4, 5}), out_b, nullptr);
  // Only that 160-float prefix is read back. Elements after it still hold the earlier
  // concatenation.
  EXPECT_EQ(ToHost(dout.get(), b.size()), b);
}

TEST(ConcatChannelsTest, Validation) {
  // A single zeroed 64-float buffer backs every valid tensor in this test. The largest shape used,
  // {1, 5, 2, 2}, needs 20 floats.
  auto buffer = ToDevice(std::vector<float>(64, 0.0f));
  float* p = buffer.data();
  const DeviceTensor a = DeviceTensor::Contiguous(p, {1, 2, 2, 2});
  DeviceTensor out = DeviceTensor::Contiguous(p, {1, 4, 2, 2});
  DeviceTensor none;
  DeviceTensor rank3 = DeviceTensor::Contiguous(p, {2, 2, 2});
  DeviceTensor null4 = DeviceTensor::Contiguous(nullptr, {1, 2, 2, 2});
  // The copy keeps shape {1, 4, 2, 2} but sets the last stride to 2. That alone makes it
  // non-contiguous.
  DeviceTensor strided_out = out;
  strided_out.strides[3] = 2;
  // The error text names the argument that failed, so the rank-3 tensor is passed as a and the
  // null tensor as b.
  EXPECT_EQ(ErrorOf([&] { ConcatChannels(rank3, a, out, nullptr); }), "ConcatChannels: a must be rank-4 NCHW");
  EXPECT_EQ(ErrorOf([&] { ConcatChannels(a, null4, out, nullptr); }), "ConcatChannels: b has null data");
  // A default-constructed tensor fails the rank-4 check for out.
  EXPECT_EQ(ErrorOf([&] { ConcatChannels(a, a, none, nullptr); }), "ConcatChannels: out must be rank-4 NCHW");
  EXPECT_EQ(ErrorOf([&] { ConcatChannels(a, a, strided_out, nullptr); }),
            "ConcatChannels: output must be contiguous NCHW");
  DeviceTensor batch2 = DeviceTensor::Contiguous(p, {2, 2, 2, 2});
  EXPECT_EQ(ErrorOf([&] { ConcatChannels(a, batch2, out, nullptr); }), "ConcatChannels: batch size mismatch");
  DeviceTensor wide = DeviceTensor::Contiguous(p, {1, 2, 2, 3});
  EXPECT_EQ(ErrorOf([&] { ConcatChannels(a, wide, out, nullptr); }), "ConcatChannels: spatial size mismatch");
  // out5 has 5 channels, but a plus a gives 2 + 2 = 4.
  DeviceTensor out5 = DeviceTensor::Contiguous(p, {1, 5, 2, 2});
  EXPECT_EQ(ErrorOf([&] { ConcatChannels(a, a, out5, nullptr); }),
            "ConcatChannels: output shape must be [N, Ca+Cb, H, W]");
  // out1 has 1 channel, which equals -1 + 2. The shape rule alone would therefore not reject this
  // call, and the negative channel count is what gets reported.
  DeviceTensor neg = DeviceTensor::Contiguous(p, {1, -1, 2, 2});
  DeviceTensor out1 = DeviceTensor::Contiguous(p, {1, 1, 2, 2});
  EXPECT_EQ(ErrorOf([&] { ConcatChannels(neg, a, out1, nullptr); }), "ConcatChannels: negative dimensions");
}

// Copies channels 2 to 4 of an 8-channel batch. The layout path is chosen from the batch size and
// from whether the input is contiguous.
TEST(SliceChannelsTest, CopiesForEveryLayout) {
  const auto x = RandomValues(2 * 8 * 4 * 4, 71);
  auto dx = ToDevice(x);
  const DeviceTensor in = DeviceTensor::Contiguous(dx.data(), {2, 8, 4, 4});
  DeviceBuffer<float> dout(2 * 3 * 16);
  DeviceTensor out = DeviceTensor::Contiguous(dout.data(), {2, 3, 4, 4});
  // check compares image n, output channel k, pixel i with input channel 2 + k of the same image.
  // The value 16 is H*W = 4*4. n_count limits the check to the images the last call wrote.
  auto check = [&](int n_count) {
    const auto got = ToHost(dout);
    for (int n = 0; n < n_count; ++n)
      for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 16; ++i) ASSERT_EQ(got[(n * 3 + k) * 16 + i], x[(n * 8 + 2 + k) * 16 + i]);
  };
  SliceChannels(in, out, 2, 3, nullptr);  // one copy per image
  check(2);

  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  DeviceTensor single_in = DeviceTensor::Contiguous(dx.data(), {1, 8, 4, 4});
  DeviceTensor single_out = DeviceTensor::Contiguous(dout.data(), {1, 3, 4, 4});
  SliceChannels(single_in, single_out, 2, 3, stream);  // one copy on a stream
  // The stream is synchronised before it is destroyed and before check reads dout back, so the
  // copy has finished.
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  check(1);

  // A non-contiguous input (a channel view of a batch) takes the gather kernel.
  const DeviceTensor view = SliceChannelsView(in, 1, 6);
  ASSERT_FALSE(view.IsContiguous());
  SliceChannels(view, out, 1, 3, nullptr);
  check(2);

  DeviceTensor empty = DeviceTensor::Contiguous(dout.data(), {2, 0, 4, 4});
  // A zero-channel slice that starts at channel 8, the end of the range, must be accepted. This
  // line only asserts that nothing is thrown.
  SliceChannels(in, empty, 8, 0, nullptr);
}

TEST(SliceChannelsTest, ViewsAndSplits) {
  // The address 64 is only used for pointer arithmetic in views and in calls that are expected to
  // fail validation.
  DeviceTensor in = DeviceTensor::Contiguous(reinterpret_cast<float*>(64), {2, 8, 4, 4});
  const DeviceTensor view = SliceChannelsView(in, 2, 3);
  // Channel 2 begins 2 * H*W = 2*16 = 32 floats in.
  EXPECT_EQ(view.data, in.data + 32);
  EXPECT_EQ(view.rank, 4);
  EXPECT_EQ(std::vector<int64_t>(view.shape, view.shape + 4), (std::vector<int64_t>{2, 3, 4, 4}));
  // The batch stride stays 128 = 8*16, the stride of the parent tensor, because the view shares
  // its storage.
  EXPECT_EQ(std::vector<int64_t>(view.strides, view.strides + 4), (std::vector<int64_t>{128, 16, 4, 1}));

  const auto [first, second] = SplitChannelsView(in, 5);
  EXPECT_EQ(first.shape[1], 5);
  EXPECT_EQ(second.shape[1], 3);
  // The second part starts at channel 5, which is 5*16 = 80 floats in.
  EXPECT_EQ(second.data, in.data + 80);

  DeviceTensor a, b;
  // first_channels equal to the full count of 8 is allowed and leaves the second part with 0
  // channels. With prefer_view and a contiguous input, a and b do not need to be allocated.
  SplitChannels(in, a, b, 8, nullptr, true);
  EXPECT_EQ(a.shape[1], 8);
  EXPECT_EQ(b.shape[1], 0);

  // Copies when views are not wanted.
  const auto x = RandomValues(2 * 8 * 16, 72);
  auto dx = ToDevice(x);
  DeviceBuffer<float> d1(2 * 5 * 16), d2(2 * 3 * 16);
  DeviceTensor c1 = DeviceTensor::Contiguous(d1.data(), {2, 5, 4, 4});
  DeviceTensor c2 = DeviceTensor::Contiguous(d2.data(), {2, 3, 4, 4});
  SplitChannels(DeviceTensor::Contiguous(dx.data(), {2, 8, 4, 4}), c1, c2, 5, nullptr, false);
  const auto h2 = ToHost(d2);
  // h2 holds 3 channels per image, so index 16*3 is image 1, channel 0 of the second part. In x
  // that is image 1, channel 5, at (8 + 5) * 16.
  EXPECT_EQ(h2[16 * 3], x[(8 + 5) * 16]);  // (n=1, k=0) is channel 5 of image 1
  EXPECT_EQ(h2[0], x[5 * 16]);

  DeviceTensor none;
  DeviceTensor strided = in;
  strided.strides[3] = 2;
  EXPECT_EQ(ErrorOf([&] { SliceChannelsView(none, 0, 1); }), "SliceChannelsView: input must be rank-4 NCHW");
  EXPECT_EQ(ErrorOf([&] { SliceChannelsView(strided, 0, 1); }),
            "SliceChannelsView: input must be contiguous NCHW (use SliceChannels to copy)");
  // A start of 6 with a count of 3 ends at 9, past the 8 channels.
  EXPECT_EQ(ErrorOf([&] { SliceChannelsView(in, 6, 3); }), "SliceChannelsView: channel range out of bounds");
  EXPECT_EQ(ErrorOf([&] { SliceChannelsView(in, -1, 1); }), "SliceChannelsView: channel range out of bounds");
  EXPECT_EQ(ErrorOf([&] { SliceChannels(in, c1, 0, -1, nullptr); }), "SliceChannels: channel range out of bounds");
  DeviceTensor null_out = c1;
  null_out.data = nullptr;
  EXPECT_EQ(ErrorOf([&] { SliceChannels(in, null_out, 0, 5, nullptr); }),
            "SliceChannels: out must be rank-4 with valid data");
  DeviceTensor strided_out = c1;
  // A row stride of 5 instead of W = 4 makes out non-contiguous.
  strided_out.strides[2] = 5;
  EXPECT_EQ(ErrorOf([&] { SliceChannels(in, strided_out, 0, 5, nullptr); }), "SliceChannels: out must be contiguous");
  // A count of 4 does not match c1's 5 channels.
  EXPECT_EQ(ErrorOf([&] { SliceChannels(in, c1, 0, 4, nullptr); }),
            "SliceChannels: out shape must be [N, channel_count, H, W]");
  EXPECT_EQ(ErrorOf([&] { SplitChannels(in, a, b, 9, nullptr, true); }), "SplitChannels: first_channels out of range");
  DeviceTensor unallocated;
  // Copy mode needs an allocated destination for each part. Here the first destination is
  // default-constructed.
  EXPECT_EQ(ErrorOf([&] { SplitChannels(in, unallocated, c2, 5, nullptr, false); }),
            "SplitChannels: first/second must be pre-allocated when prefer_view is false or input is non-contiguous");
  EXPECT_EQ(ErrorOf([&] { SplitChannelsView(in, -1); }), "SplitChannelsView: first_channels out of range");
  EXPECT_EQ(ErrorOf([&] { SplitChannelsView(none, 0); }), "SplitChannelsView: input must be rank-4 NCHW");
  DeviceTensor null_in = in;
  null_in.data = nullptr;
  EXPECT_EQ(ErrorOf([&] { SplitChannels(null_in, a, b, 0, nullptr, true); }), "SplitChannels: null data");
}

TEST(CenterCropTest, OffsetsCopiesAndViews) {
  // Offsets are (7 - 4) / 2 = 1 rows and (8 - 4) / 2 = 2 columns. The source height and the target
  // width are returned as given.
  const CenterCropOffsets o = ComputeCenterCropOffsets(7, 8, 4, 4);
  EXPECT_EQ(o.offset_y, 1);
  EXPECT_EQ(o.offset_x, 2);
  EXPECT_EQ(o.src_h, 7);
  EXPECT_EQ(o.target_w, 4);
  // A target height of 8 exceeds the 7 source rows.
  EXPECT_EQ(ErrorOf([] { ComputeCenterCropOffsets(7, 8, 8, 8); }),
            "ComputeCenterCropOffsets: target exceeds source spatial size");
  EXPECT_EQ(ErrorOf([] { ComputeCenterCropOffsets(7, 8, -1, 8); }), "ComputeCenterCropOffsets: negative size");

  const auto x = RandomValues(2 * 3 * 7 * 8, 81);
  auto dx = ToDevice(x);
  const DeviceTensor in = DeviceTensor::Contiguous(dx.data(), {2, 3, 7, 8});
  DeviceBuffer<float> dout(2 * 3 * 4 * 5);
  DeviceTensor out = DeviceTensor::Contiguous(dout.data(), {2, 3, 4, 5});
  // Cropping 7x8 to 4x5 gives offsets 1 and (8 - 5) / 2 = 1. The check therefore reads x at y + 1,
  // xx + 1.
  CenterCropSpatial(in, out, 4, 5, nullptr);
  const auto got = ToHost(dout);
  for (int n = 0; n < 2; ++n)
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < 4; ++y)
        for (int xx = 0; xx < 5; ++xx) ASSERT_EQ(At(got, 3, 4, 5, n, c, y, xx), At(x, 3, 7, 8, n, c, y + 1, xx + 1));

  // Like a reference tensor's size; the view gives the same window.
  const DeviceTensor ref = DeviceTensor::Contiguous(reinterpret_cast<float*>(16), {1, 1, 4, 5});
  CenterCropLike(in, ref, out, nullptr);
  EXPECT_EQ(ToHost(dout), got);
  const DeviceTensor view = CenterCropSpatialView(in, 4, 5);
  // The view starts offset_y * W + offset_x = 1*8 + 1 = 9 floats in. Its row stride stays the
  // source width of 8.
  EXPECT_EQ(view.data, in.data + 8 + 1);
  EXPECT_EQ(view.shape[2], 4);
  EXPECT_EQ(view.strides[2], 8);

  // Full size: one copy of the whole tensor.
  DeviceBuffer<float> dfull(x.size());
  DeviceTensor full = DeviceTensor::Contiguous(dfull.data(), {2, 3, 7, 8});
  // With a target equal to the source size, both offsets are 0 and the output equals the whole
  // input.
  CenterCropSpatial(in, full, 7, 8, nullptr);
  EXPECT_EQ(ToHost(dfull), x);

  DeviceTensor none;
  EXPECT_EQ(ErrorOf([&] { CenterCropSpatial(none, out, 4, 5, nullptr); }),
            "CenterCropSpatial: tensor must be rank-4 NCHW");
  EXPECT_EQ(ErrorOf([&] { CenterCropSpatial(in, none, 4, 5, nullptr); }),
            "CenterCropSpatial: out must be rank-4 with valid data");
  EXPECT_EQ(ErrorOf([&] { CenterCropSpatial(in, out, 4, 4, nullptr); }),
            "CenterCropSpatial: out shape must be [N, C, target_h, target_w]");
  EXPECT_EQ(ErrorOf([&] { CenterCropSpatialView(in, 9, 4); }),
            "ComputeCenterCropOffsets: target exceeds source spatial size");
  // The message prefix shows that ref is validated under the name spatial_ref.
  EXPECT_EQ(ErrorOf([&] { CenterCropLike(in, none, out, nullptr); }),
            "CenterCropLike spatial_ref: tensor must be rank-4 NCHW");
}

// Packing moves HWC element ((n*H + y)*W + x)*C + c to NCHW position (n, c, y, x). Unpacking the
// result must restore the input bit for bit.
TEST(LayoutConversionTest, HwcNchwRoundTripWithStrides) {
  const int N = 2, H = 3, W = 5, C = 4;
  const auto hwc = RandomValues(N * H * W * C, 91);
  auto dhwc = ToDevice(hwc);
  DeviceBuffer<float> dnchw(hwc.size());
  DeviceTensor nchw = DeviceTensor::Contiguous(dnchw.data(), {N, C, H, W});
  PackHwcToNchw(DeviceTensor::Contiguous(dhwc.data(), {N, H, W, C}), nchw, nullptr);
  const auto planar = ToHost(dnchw);
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) ASSERT_EQ(At(planar, C, H, W, n, c, y, x), hwc[((n * H + y) * W + x) * C + c]);

  DeviceBuffer<float> dback(hwc.size());
  DeviceTensor back = DeviceTensor::Contiguous(dback.data(), {N, H, W, C});
  UnpackNchwToHwc(nchw, back, nullptr);
  EXPECT_EQ(ToHost(dback), hwc);

  // Rank-3 forms of one image.
  DeviceTensor chw = DeviceTensor::Contiguous(dnchw.data(), {C, H, W});
  DeviceTensor hwc3 = DeviceTensor::Contiguous(dback.data(), {H, W, C});
  UnpackNchwToHwc(chw, hwc3, nullptr);
  EXPECT_EQ(ToHost(dback.get(), H * W * C), std::vector<float>(hwc.begin(), hwc.begin() + H * W * C));

  // A rank-1 tensor is rejected by both directions. Unpacking reports it under the shared layout
  // prefix.
  DeviceTensor bad_rank = DeviceTensor::Contiguous(dback.data(), {N * H * W * C});
  EXPECT_EQ(ErrorOf([&] { PackHwcToNchw(bad_rank, nchw, nullptr); }),
            "PackHwcToNchw: HWC tensor must be rank-3 [H,W,C] or rank-4 [N,H,W,C]");
  EXPECT_EQ(ErrorOf([&] { UnpackNchwToHwc(bad_rank, back, nullptr); }),
            "layout: NCHW tensor must be rank-3 [C,H,W] or rank-4 [N,C,H,W]");
  DeviceTensor null_hwc = back;
  null_hwc.data = nullptr;
  EXPECT_EQ(ErrorOf([&] { UnpackNchwToHwc(nchw, null_hwc, nullptr); }), "PackHwcToNchw: null HWC data");
  DeviceTensor strided = nchw;
  strided.strides[3] = 2;
  EXPECT_EQ(ErrorOf([&] { PackHwcToNchw(back, strided, nullptr); }), "PackHwcToNchw: NCHW output must be contiguous");
  // H and W are swapped, giving {2, 4, 5, 3} against HWC H=3, W=5.
  DeviceTensor wrong = DeviceTensor::Contiguous(dnchw.data(), {N, C, W, H});
  EXPECT_EQ(ErrorOf([&] { PackHwcToNchw(back, wrong, nullptr); }),
            "PackHwcToNchw: NCHW shape must be [N,C,H,W] matching HWC");
  EXPECT_EQ(ErrorOf([&] { UnpackNchwToHwc(wrong, back, nullptr); }),
            "UnpackNchwToHwc: HWC shape must match NCHW spatial/channels");
  DeviceTensor strided_hwc = back;
  strided_hwc.strides[2] = 2;
  EXPECT_EQ(ErrorOf([&] { UnpackNchwToHwc(nchw, strided_hwc, nullptr); }),
            "UnpackNchwToHwc: HWC output must be contiguous");
}

TEST(LayoutConversionTest, DeviceImages) {
  cv::Mat host(3, 5, CV_32FC3);
  cv::randu(host, -1.0, 1.0);
  // The host image has 3 rows of 5 pixels with 3 float channels.
  const gpu::DeviceImage padded(host);  // pitched rows
  DeviceBuffer<float> dnchw(3 * 3 * 5);
  DeviceTensor nchw = DeviceTensor::Contiguous(dnchw.data(), {1, 3, 3, 5});
  // The pointer cast picks the overload that takes this stream type.
  PackHwcToNchw(padded, nchw, static_cast<gpu::DeviceStream*>(nullptr));
  const auto planar = ToHost(dnchw);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) ASSERT_EQ(planar[(c * 3 + y) * 5 + x], host.at<cv::Vec3f>(y, x)[c]);

  // [1, 3, 2, 5] into an empty image gives a 2 x 5 CV_32FC3 image.
  gpu::DeviceImage image;
  // This reinterprets the packed buffer rather than cropping it. Channel c is now the 10 floats
  // starting at c*10. For example, channel 1, row 0 is the first 5 floats of old channel 0, row 2.
  DeviceTensor two_rows = DeviceTensor::Contiguous(dnchw.data(), {1, 3, 2, 5});
  // An empty destination image is sized and typed from the tensor.
  UnpackNchwToHwc(two_rows, image, static_cast<CUstream_st*>(nullptr));
  ASSERT_EQ(image.rows, 2);
  ASSERT_EQ(image.cols, 5);
  ASSERT_EQ(image.type(), CV_32FC3);
  cv::Mat round;
  image.download(round);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 5; ++x) ASSERT_EQ(round.at<cv::Vec3f>(y, x)[c], planar[(c * 2 + y) * 5 + x]);

  gpu::DeviceImage empty;
  DeviceTensor nothing;
  // An empty image into an empty tensor is accepted and does nothing.
  PackHwcToNchw(empty, nothing, static_cast<CUstream_st*>(nullptr));
  EXPECT_EQ(ErrorOf([&] { PackHwcToNchw(empty, nchw, static_cast<CUstream_st*>(nullptr)); }),
            "PackHwcToNchw(GpuMat): empty input but non-empty NCHW");
  const gpu::DeviceImage bytes(2, 2, CV_8UC3);
  EXPECT_EQ(ErrorOf([&] { PackHwcToNchw(bytes, nchw, static_cast<CUstream_st*>(nullptr)); }),
            "PackHwcToNchw(GpuMat): only CV_32F is supported");
  DeviceTensor strided = nchw;
  strided.strides[3] = 3;
  EXPECT_EQ(ErrorOf([&] { PackHwcToNchw(padded, strided, static_cast<CUstream_st*>(nullptr)); }),
            "PackHwcToNchw(GpuMat): NCHW must be contiguous with valid data");
  // The tensor declares 4 channels, but the image has 3.
  DeviceTensor four = DeviceTensor::Contiguous(dnchw.data(), {1, 4, 3, 5});
  EXPECT_EQ(ErrorOf([&] { PackHwcToNchw(padded, four, static_cast<CUstream_st*>(nullptr)); }),
            "PackHwcToNchw(GpuMat): NCHW shape must be [1,C,H,W] or [C,H,W]");
  DeviceTensor batch = DeviceTensor::Contiguous(dnchw.data(), {2, 1, 3, 5});
  EXPECT_EQ(ErrorOf([&] { UnpackNchwToHwc(batch, image, static_cast<CUstream_st*>(nullptr)); }),
            "UnpackNchwToHwc(GpuMat): only N=1 is supported");
  // A rank-3 shape puts 513 in the channel position, and that count is refused.
  DeviceTensor many = DeviceTensor::Contiguous(dnchw.data(), {513, 1, 1});
  EXPECT_EQ(ErrorOf([&] { UnpackNchwToHwc(many, image, static_cast<CUstream_st*>(nullptr)); }),
            "UnpackNchwToHwc(GpuMat): invalid channel count");
  DeviceTensor strided_in = DeviceTensor::Contiguous(dnchw.data(), {3, 2, 2});
  strided_in.strides[2] = 2;
  EXPECT_EQ(ErrorOf([&] { UnpackNchwToHwc(strided_in, image, static_cast<CUstream_st*>(nullptr)); }),
            "UnpackNchwToHwc(GpuMat): NCHW input must be contiguous");
}

}  // namespace
}  // namespace varnix::cuda::nn::testing
