// Local tone mapping of linear AP1 RGBA float4 (rows `stride` pixels apart) in three passes over planes of
// width x height floats (dense rows); launches may extend past the image.
//   dag_local_tone_log_luminance: plane = log2(max(AP1 luminance, 2^-20)).
//   dag_local_tone_blur:          dst = src blurred along x (vertical 0) or y (vertical 1) by a Gaussian of
//                                 sigma radius / 2 truncated at radius, renormalised over the taps inside the
//                                 image (a negative radius counts as 0); run once per direction to get the
//                                 base layer.
//   dag_local_tone_apply:         with L the log luminance and B the base, the target log luminance is
//                                 anchor + compression * (B - anchor) + detail * (L - B), and rgb is scaled by
//                                 2^(target - L); alpha is kept. in and out may be the same buffer.

static inline float local_tone_log_luminance(float3 rgb) {
  const float luminance = 0.272228717f * rgb.x + 0.674081766f * rgb.y + 0.053689517f * rgb.z;
  return log2(fmax(luminance, 0x1.0p-20f));
}

__kernel void dag_local_tone_log_luminance(__global const float4* in, int width, int height, int stride,
                                           __global float* plane) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  plane[y * width + x] = local_tone_log_luminance(in[y * stride + x].xyz);
}

__kernel void dag_local_tone_blur(__global const float* src, __global float* dst, int width, int height, int radius,
                                  int vertical) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  radius = max(radius, 0);
  const float sigma = fmax(0.5f * (float)radius, 1e-3f);
  float sum = 0.0f, weight = 0.0f;
  for (int d = -radius; d <= radius; ++d) {
    const int sx = vertical ? x : x + d;
    const int sy = vertical ? y + d : y;
    if (sx < 0 || sy < 0 || sx >= width || sy >= height) {
      continue;
    }
    const float w = exp(-(float)(d * d) / (2.0f * sigma * sigma));
    sum += w * src[sy * width + sx];
    weight += w;
  }
  dst[y * width + x] = sum / weight;
}

__kernel void dag_local_tone_apply(__global const float4* in, __global float4* out, int width, int height, int stride,
                                   __global const float* log_luminance, __global const float* base,
                                   float compression, float detail, float anchor) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float l = log_luminance[y * width + x];
  const float b = base[y * width + x];
  const float target = anchor + compression * (b - anchor) + detail * (l - b);
  const float4 p = in[y * stride + x];
  out[y * stride + x] = (float4)(p.xyz * exp2(target - l), p.w);
}
