// Clipped-highlight handling of camera RGB (RGBA float4, rows `stride` pixels apart, alpha kept); a channel is
// clipped when it is at or above `clip`. Launches may extend past width x height.
//   highlight_clip:        out = min(in, clip) per channel, so clipped areas turn neutral instead of tinted.
//   highlight_reconstruct: pixels with one or two clipped channels get each clipped channel c estimated as
//                          ratio_c * S, where S is the sum of the pixel's unclipped channels and ratio_c is the
//                          1 / (1 + d^2)-weighted mean of q_c / S_q over the pixels q within `radius` that have no
//                          clipped channel and S_q > 0; an estimate never lowers a channel. Pixels with no such
//                          neighbour, no clipped channel, or all three clipped are copied.

static inline float highlight_channel(float4 v, int c) { return c == 0 ? v.x : c == 1 ? v.y : v.z; }

__kernel void highlight_clip(__global const float4* in, __global float4* out, int width, int height, int stride,
                             float clip) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 p = in[y * stride + x];
  out[y * stride + x] = (float4)(fmin(p.x, clip), fmin(p.y, clip), fmin(p.z, clip), p.w);
}

__kernel void highlight_reconstruct(__global const float4* in, __global float4* out, int width, int height,
                                    int stride, float clip, int radius) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 p = in[y * stride + x];
  const int clipped[3] = {p.x >= clip, p.y >= clip, p.z >= clip};
  const int count = clipped[0] + clipped[1] + clipped[2];
  if (count == 0 || count == 3) {
    out[y * stride + x] = p;
    return;
  }
  float base = 0.0f;
  for (int c = 0; c < 3; ++c) {
    base += clipped[c] ? 0.0f : highlight_channel(p, c);
  }
  float ratio[3] = {0.0f, 0.0f, 0.0f};
  float weight = 0.0f;
  for (int sy = max(0, y - radius); sy <= min(height - 1, y + radius); ++sy) {
    for (int sx = max(0, x - radius); sx <= min(width - 1, x + radius); ++sx) {
      const float4 q = in[sy * stride + sx];
      if (q.x >= clip || q.y >= clip || q.z >= clip) {
        continue;
      }
      float q_base = 0.0f;
      for (int c = 0; c < 3; ++c) {
        q_base += clipped[c] ? 0.0f : highlight_channel(q, c);
      }
      if (!(q_base > 0.0f)) {
        continue;
      }
      const float w = 1.0f / (float)(1 + (sx - x) * (sx - x) + (sy - y) * (sy - y));
      for (int c = 0; c < 3; ++c) {
        ratio[c] += w * highlight_channel(q, c) / q_base;
      }
      weight += w;
    }
  }
  float4 result = p;
  if (weight > 0.0f) {
    if (clipped[0]) result.x = fmax(p.x, ratio[0] / weight * base);
    if (clipped[1]) result.y = fmax(p.y, ratio[1] / weight * base);
    if (clipped[2]) result.z = fmax(p.z, ratio[2] / weight * base);
  }
  out[y * stride + x] = result;
}
