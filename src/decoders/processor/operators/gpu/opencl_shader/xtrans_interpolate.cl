// X-Trans interpolation of a linear CFA plane (rows `stride` floats apart) into RGBA float4 (alpha 1, rows
// `out_stride` pixels apart). `pattern` holds the 6x6 colours (0 red, 1 green, 2 blue; any other value counts as
// green) row-major for the image origin; the colour of (x, y) is pattern[(y % 6) * 6 + x % 6]. Launches may extend
// past width x height.
//   xtrans_green:     out <- native sample in its channel; at red and blue sites green is the mean of the green
//                     samples of the 3x3 neighbourhood, orthogonal ones weighted 2 and diagonal ones 1 (the 5x5
//                     neighbourhood at weight 1 when the 3x3 has none, the sample itself when neither has any);
//   xtrans_red_blue:  out <- green (pass 1) plus, for each missing red or blue, the mean colour difference
//                     (sample - green) of that colour's samples in the 5x5 neighbourhood weighted 1 / (1 + d^2),
//                     clamped at 0 below.
// Only samples inside the image are used.

static inline int xtrans_color(__global const uchar* pattern, int x, int y) {
  const int colour = pattern[(y % 6) * 6 + x % 6];
  return colour == 0 || colour == 2 ? colour : 1;
}

__kernel void xtrans_green(__global const float* cfa, int width, int height, int stride,
                           __global const uchar* pattern, __global float4* out, int out_stride) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const int colour = xtrans_color(pattern, x, y);
  const float native = cfa[y * stride + x];
  float4 rgb = (float4)(0.0f, 0.0f, 0.0f, 1.0f);
  if (colour == 1) {
    rgb.y = native;
  } else {
    float sum = 0.0f, weight = 0.0f;
    for (int radius = 1; radius <= 2 && weight == 0.0f; ++radius) {
      for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          const int sx = x + dx, sy = y + dy;
          if ((dx == 0 && dy == 0) || sx < 0 || sy < 0 || sx >= width || sy >= height ||
              xtrans_color(pattern, sx, sy) != 1) {
            continue;
          }
          const float w = radius == 1 && (dx == 0 || dy == 0) ? 2.0f : 1.0f;
          sum += w * cfa[sy * stride + sx];
          weight += w;
        }
      }
    }
    rgb.y = weight > 0.0f ? sum / weight : native;
    if (colour == 0) {
      rgb.x = native;
    } else {
      rgb.z = native;
    }
  }
  out[y * out_stride + x] = rgb;
}

__kernel void xtrans_red_blue(__global const float* cfa, int width, int height, int stride,
                              __global const uchar* pattern, __global const float4* green, __global float4* out,
                              int out_stride) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const int colour = xtrans_color(pattern, x, y);
  float4 rgb = green[y * out_stride + x];
  float diff_sum[2] = {0.0f, 0.0f};
  float weight[2] = {0.0f, 0.0f};
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const int sx = x + dx, sy = y + dy;
      if (sx < 0 || sy < 0 || sx >= width || sy >= height) {
        continue;
      }
      const int c = xtrans_color(pattern, sx, sy);
      if (c == 1) {
        continue;
      }
      const float w = 1.0f / (float)(1 + dx * dx + dy * dy);
      diff_sum[c / 2] += w * (cfa[sy * stride + sx] - green[sy * out_stride + sx].y);
      weight[c / 2] += w;
    }
  }
  if (colour != 0) {
    rgb.x = fmax(0.0f, rgb.y + (weight[0] > 0.0f ? diff_sum[0] / weight[0] : 0.0f));
  }
  if (colour != 2) {
    rgb.z = fmax(0.0f, rgb.y + (weight[1] > 0.0f ? diff_sum[1] / weight[1] : 0.0f));
  }
  out[y * out_stride + x] = rgb;
}
