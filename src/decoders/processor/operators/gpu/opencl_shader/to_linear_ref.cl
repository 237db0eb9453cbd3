// Linearisation of raw samples to [0, 1] per 2x2 CFA position i = (y & 1) * 2 + (x & 1):
//   out = clamp((in - black[i]) / (white[i] - black[i]), 0, 1); NaN input and a white level not above the
//   black level give 0.
// raw_to_linear_u16: 16-bit integer samples; raw_to_linear_f32: float samples. Strides are in samples; launches
// may extend past width x height.

static inline float raw_linearize(float value, int x, int y, float4 black, float4 white) {
  const int i = raw_cfa_position(x, y);
  const float b = raw_lane(black, i);
  const float range = raw_lane(white, i) - b;
  if (!(range > 0.0f) || isnan(value)) {
    return 0.0f;
  }
  return clamp((value - b) / range, 0.0f, 1.0f);
}

__kernel void raw_to_linear_u16(__global const ushort* raw, int width, int height, int in_stride,
                                __global float* out, int out_stride, float4 black, float4 white) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  out[y * out_stride + x] = raw_linearize((float)raw[y * in_stride + x], x, y, black, white);
}

__kernel void raw_to_linear_f32(__global const float* raw, int width, int height, int in_stride,
                                __global float* out, int out_stride, float4 black, float4 white) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  out[y * out_stride + x] = raw_linearize(raw[y * in_stride + x], x, y, black, white);
}
