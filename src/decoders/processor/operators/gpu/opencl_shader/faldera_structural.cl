// The demosaic networks' stages around the 3x3 trunk, on contiguous float tensors, and the engine's
// stages around the networks. Each kernel runs one work-item per output value or pixel over the range
// given below; work-items outside the output do nothing.
// faldera_pack_cfa_planes(cfa, cfa_pitch, rows, cols, origin_x, origin_y, colors, out, H, W): the
//   1 x 3 x H x W network input whose pixel (y, x) reads the rows x cols CFA (cfa_pitch floats per row)
//   at (origin_y + y, origin_x + x), mirrored in the filter phase where that lies outside (MirrorInPhase
//   of tilegate/cfa_mirror.h, which comes before this file); the value goes to the plane of the colour of
//   the pixel read, the other planes get 0. colors: the CFA period and the RGB code (0 red, 1 green,
//   2 blue) of each cell of one period, row-major. Range (W, H).
// faldera_pow_signed(image, pitch, row_values, rows, exponent): in place, each of the first row_values
//   floats of every row (pitch floats apart) becomes sign(v) |v|^exponent. Range (row_values, rows).
// faldera_pack2x2_nchw_nhwc4(in3, H, W, out, weight, P): 2x2 stride-2 convolution without bias from the
//   N x 3 x H x W input to N x (H/2) x (W/2) x ceil(P/4) float4 (channels beyond P are 0); weight OIHW
//   P x 3 x 2 x 2, summed per input channel in order. Range (W/2, H/2, N).
// faldera_residual1x1_nhwc(features, out12, weight_t, bias, pixels, C): out12[p*12 + o] = bias[o] +
//   sum over c (in order) of features[p*C + c] * weight_t[c*12 + o]. Range (pixels).
// faldera_unpack_crop_concat_nhwc(in3, Hs, Ws, res12, h, w, out6): channels 0-2 of the 2h x 2w x 6 output
//   are the input planes cropped to the centre, 3-5 the residual's colour k of the pixel's 2x2 cell
//   position, channel 4k + 2*(y mod 2) + (x mod 2). Range (2w, 2h, N).
// faldera_fused_post_output_nhwc_to_hwc(in6, H, W, dst, dst_pitch, out_h, out_w, P, post_weight,
//   post_bias, output_weight, output_bias, apply_gamma): hidden_j = max(3x3 valid convolution of in6
//   (post_weight OIHW P x 6 x 3 x 3) + post_bias[j], 0); v_k = output_bias[k] + sum over j (in order) of
//   hidden_j * output_weight[3j + k]; optionally sign(v) |v|^2.2; written as RGB floats at row r, float
//   3q of dst (dst_pitch floats per row). The output is the centred out_h x out_w part of the
//   (H-2) x (W-2) convolution. Range (out_w, out_h).
// Geometries the stages cannot serve (a residual larger than the input, an output larger than the valid
// convolution) write nothing.

__kernel void faldera_pack2x2_nchw_nhwc4(__global const float* in3, int H, int W, __global float* out,
                                         __global const float* weight, int P) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  const int n = (int)get_global_id(2);
  const int h = H / 2;
  const int w = W / 2;
  if (x >= w || y >= h) return;
  const int blocks = (P + 3) / 4;
  __global float* dst = out + (((size_t)n * h + (size_t)y) * w + (size_t)x) * (size_t)(4 * blocks);
  for (int o = 0; o < 4 * blocks; ++o) {
    float sum = 0.0f;
    if (o < P) {
      for (int c = 0; c < 3; ++c) {
        __global const float* plane = in3 + ((size_t)n * 3 + (size_t)c) * (size_t)H * (size_t)W;
        __global const float* wk = weight + ((size_t)o * 3 + (size_t)c) * 4;
        const size_t row0 = (size_t)(2 * y) * (size_t)W + (size_t)(2 * x);
        const size_t row1 = row0 + (size_t)W;
        const float dot = wk[0] * plane[row0] + wk[1] * plane[row0 + 1] + wk[2] * plane[row1] + wk[3] * plane[row1 + 1];
        sum += dot;
      }
    }
    dst[o] = sum;
  }
}

__kernel void faldera_residual1x1_nhwc(__global const float* features, __global float* out12,
                                       __global const float* weight_t, __global const float* bias, int pixels,
                                       int C) {
  const int p = (int)get_global_id(0);
  if (p >= pixels) return;
  float acc[12];
  for (int o = 0; o < 12; ++o) acc[o] = bias[o];
  __global const float* f = features + (size_t)p * (size_t)C;
  for (int c = 0; c < C; ++c) {
    const float v = f[c];
    __global const float* wt = weight_t + (size_t)c * 12;
    for (int o = 0; o < 12; ++o) acc[o] = fma(v, wt[o], acc[o]);
  }
  __global float* dst = out12 + (size_t)p * 12;
  for (int o = 0; o < 12; ++o) dst[o] = acc[o];
}

__kernel void faldera_unpack_crop_concat_nhwc(__global const float* in3, int Hs, int Ws,
                                              __global const float* res12, int h, int w, __global float* out6) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  const int n = (int)get_global_id(2);
  const int H2 = 2 * h;
  const int W2 = 2 * w;
  // A residual larger than the input has no centred crop: nothing is written rather than reading outside.
  if (x >= W2 || y >= H2 || Hs < H2 || Ws < W2) return;
  const int oy = (Hs - H2) / 2;
  const int ox = (Ws - W2) / 2;
  __global float* dst = out6 + (((size_t)n * H2 + (size_t)y) * W2 + (size_t)x) * 6;
  __global const float* cell = res12 + (((size_t)n * h + (size_t)(y / 2)) * w + (size_t)(x / 2)) * 12;
  const int phase = 2 * (y % 2) + (x % 2);
  for (int k = 0; k < 3; ++k) {
    dst[k] = in3[(((size_t)n * 3 + (size_t)k) * Hs + (size_t)(oy + y)) * Ws + (size_t)(ox + x)];
    dst[3 + k] = cell[4 * k + phase];
  }
}

// sign(v) 2^(e log2 |v|) through the fast base-2 functions; 0 and denormals (flushed, as on a GPU) give 0.
inline float SignedPower(float v, float e) {
  const float a = fabs(v);
  if (a < FLT_MIN) return 0.0f;
  const float m = native_exp2(e * native_log2(a));
  return v < 0.0f ? -m : m;
}

__kernel void faldera_fused_post_output_nhwc_to_hwc(__global const float* in6, int H, int W, __global float* dst,
                                                    int dst_pitch, int out_h, int out_w, int P,
                                                    __global const float* post_weight,
                                                    __global const float* post_bias,
                                                    __global const float* output_weight,
                                                    __global const float* output_bias, int apply_gamma) {
  const int q = (int)get_global_id(0);
  const int r = (int)get_global_id(1);
  // An output larger than the valid convolution would read outside in6: nothing is written then.
  if (q >= out_w || r >= out_h || out_h > H - 2 || out_w > W - 2) return;
  const int oy = (H - out_h - 2) / 2;
  const int ox = (W - out_w - 2) / 2;
  float patch[6 * 9];
  for (int ky = 0; ky < 3; ++ky) {
    for (int kx = 0; kx < 3; ++kx) {
      __global const float* px = in6 + ((size_t)(oy + r + ky) * (size_t)W + (size_t)(ox + q + kx)) * 6;
      for (int ci = 0; ci < 6; ++ci) patch[ci * 9 + ky * 3 + kx] = px[ci];
    }
  }
  float v0 = output_bias[0];
  float v1 = output_bias[1];
  float v2 = output_bias[2];
  for (int j = 0; j < P; ++j) {
    __global const float* wj = post_weight + (size_t)j * 54;
    float s = 0.0f;
    for (int t = 0; t < 54; ++t) s = fma(patch[t], wj[t], s);
    const float hj = fmax(s + post_bias[j], 0.0f);
    v0 = fma(hj, output_weight[3 * j + 0], v0);
    v1 = fma(hj, output_weight[3 * j + 1], v1);
    v2 = fma(hj, output_weight[3 * j + 2], v2);
  }
  if (apply_gamma) {
    v0 = SignedPower(v0, 2.2f);
    v1 = SignedPower(v1, 2.2f);
    v2 = SignedPower(v2, 2.2f);
  }
  __global float* row = dst + (size_t)r * (size_t)dst_pitch + (size_t)q * 3;
  row[0] = v0;
  row[1] = v1;
  row[2] = v2;
}

typedef struct {
  int period;
  int rgb[36];
} FalderaCfaColors;

__kernel void faldera_pack_cfa_planes(__global const float* cfa, int cfa_pitch, int rows, int cols, int origin_x,
                                      int origin_y, FalderaCfaColors colors, __global float* out, int H, int W) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= W || y >= H) return;
  const int sx = MirrorInPhase((long)origin_x + x, cols, colors.period);
  const int sy = MirrorInPhase((long)origin_y + y, rows, colors.period);
  // sx, sy >= 0, so plain remainders are the cell coordinates.
  const int c = colors.rgb[(sy % colors.period) * colors.period + sx % colors.period];
  const float v = cfa[(size_t)sy * (size_t)cfa_pitch + (size_t)sx];
  const size_t plane = (size_t)H * (size_t)W;
  const size_t p = (size_t)y * (size_t)W + (size_t)x;
  for (int k = 0; k < 3; ++k) out[(size_t)k * plane + p] = k == c ? v : 0.0f;
}

__kernel void faldera_pow_signed(__global float* image, int pitch, int row_values, int rows, float exponent) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= row_values || y >= rows) return;
  __global float* p = image + (size_t)y * (size_t)pitch + (size_t)x;
  *p = SignedPower(*p, exponent);
}
