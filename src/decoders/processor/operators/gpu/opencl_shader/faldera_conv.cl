// 3x3 valid (unpadded) stride-1 convolution with bias and ReLU on NHWC activations whose channels are
// stored in blocks of 4 (float4), for the demosaic networks' trunk. Built with
// -DIN_CHANNEL_BLOCKS, -DOUT_CHANNEL_BLOCKS (blocks of 4 channels) and -DIN_LOGICAL_CHANNELS,
// -DOUT_LOGICAL_CHANNELS (channels in use; the rest of the last block is padding).
// Input N x H x W x IN_CHANNEL_BLOCKS float4, output N x (H-2) x (W-2) x OUT_CHANNEL_BLOCKS float4.
// Weights: float4 w[((ci * 3 + ky) * 3 + kx) * OUT_CHANNEL_BLOCKS + ob] holds output channels
// 4*ob .. 4*ob+3 of input channel ci at tap (ky, kx) (output channel fastest); bias OUT_CHANNEL_BLOCKS
// float4. Output channels from OUT_LOGICAL_CHANNELS on are written as 0; padded input channels are
// never read.
// faldera_conv3x3_nhwc4_bias_relu(in, out, w, bias, H, W): a trunk layer, IN_CHANNEL_BLOCKS in.
// faldera_conv3x3_nhwc4_entry_bias_relu(in, out, w, bias, H, W, in_channels): the layer that reads the
//   pack output, whose in_channels (given at run time) are stored in ceil(in_channels / 4) blocks.
// Range (W-2, H-2, N), one work-item per output pixel; work-items outside the output write nothing.

#if !defined(IN_CHANNEL_BLOCKS) || !defined(OUT_CHANNEL_BLOCKS) || !defined(IN_LOGICAL_CHANNELS) || \
    !defined(OUT_LOGICAL_CHANNELS)
#error "faldera_conv needs IN_CHANNEL_BLOCKS, OUT_CHANNEL_BLOCKS, IN_LOGICAL_CHANNELS and OUT_LOGICAL_CHANNELS"
#endif
#if IN_LOGICAL_CHANNELS < 1 || IN_LOGICAL_CHANNELS > 4 * IN_CHANNEL_BLOCKS || OUT_LOGICAL_CHANNELS < 1 || \
    OUT_LOGICAL_CHANNELS > 4 * OUT_CHANNEL_BLOCKS
#error "faldera_conv: logical channel counts must fit their blocks"
#endif

// Zero in the lanes of block `block` that lie at or beyond channel `logical`.
inline float4 MaskChannels(float4 v, int block, int logical) {
  const int4 channel = (int4)(4 * block) + (int4)(0, 1, 2, 3);
  return select((float4)(0.0f), v, channel < (int4)(logical));
}

// Work-items beyond the output compute the last row or column again and store nothing: the body stays free
// of divergent branches, so the compiler can vectorise a work-group's loop across its work-items.
inline void Conv3x3Pixel(__global const float4* in, __global float4* out, __global const float4* w,
                         __global const float4* bias, int H, int W, int in_channels, int in_blocks) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  const int n = (int)get_global_id(2);
  const int Wo = W - 2;
  const int Ho = H - 2;
  if (Wo < 1 || Ho < 1) return;
  const int cx = min(x, Wo - 1);
  const int cy = min(y, Ho - 1);
  float4 acc[OUT_CHANNEL_BLOCKS];
  for (int ob = 0; ob < OUT_CHANNEL_BLOCKS; ++ob) acc[ob] = (float4)(0.0f);
  for (int ky = 0; ky < 3; ++ky) {
    for (int kx = 0; kx < 3; ++kx) {
      __global const float4* px = in + (((size_t)n * H + (size_t)(cy + ky)) * W + (size_t)(cx + kx)) * in_blocks;
      for (int ib = 0; ib < in_blocks; ++ib) {
        const float4 v = px[ib];
        // Input channel 4 ib + lane at this tap; lanes past in_channels are padding and never read.
        __global const float4* wt = w + (size_t)(((4 * ib) * 3 + ky) * 3 + kx) * OUT_CHANNEL_BLOCKS;
        const size_t lane_stride = (size_t)9 * OUT_CHANNEL_BLOCKS;
        const int lanes = min(4, in_channels - 4 * ib);
        for (int ob = 0; ob < OUT_CHANNEL_BLOCKS; ++ob) acc[ob] = fma((float4)(v.x), wt[ob], acc[ob]);
        if (lanes > 1) {
          for (int ob = 0; ob < OUT_CHANNEL_BLOCKS; ++ob) acc[ob] = fma((float4)(v.y), wt[lane_stride + ob], acc[ob]);
        }
        if (lanes > 2) {
          for (int ob = 0; ob < OUT_CHANNEL_BLOCKS; ++ob) acc[ob] = fma((float4)(v.z), wt[2 * lane_stride + ob], acc[ob]);
        }
        if (lanes > 3) {
          for (int ob = 0; ob < OUT_CHANNEL_BLOCKS; ++ob) acc[ob] = fma((float4)(v.w), wt[3 * lane_stride + ob], acc[ob]);
        }
      }
    }
  }
  if (x >= Wo || y >= Ho) return;
  __global float4* dst = out + (((size_t)n * Ho + (size_t)y) * Wo + (size_t)x) * OUT_CHANNEL_BLOCKS;
  for (int ob = 0; ob < OUT_CHANNEL_BLOCKS; ++ob) {
    dst[ob] = MaskChannels(fmax(acc[ob] + bias[ob], (float4)(0.0f)), ob, OUT_LOGICAL_CHANNELS);
  }
}

__kernel void faldera_conv3x3_nhwc4_bias_relu(__global const float4* in, __global float4* out,
                                              __global const float4* w, __global const float4* bias, int H,
                                              int W) {
  Conv3x3Pixel(in, out, w, bias, H, W, IN_LOGICAL_CHANNELS, IN_CHANNEL_BLOCKS);
}

__kernel void faldera_conv3x3_nhwc4_entry_bias_relu(__global const float4* in, __global float4* out,
                                                    __global const float4* w, __global const float4* bias,
                                                    int H, int W, int in_channels) {
  Conv3x3Pixel(in, out, w, bias, H, W, in_channels, (in_channels + 3) / 4);
}
