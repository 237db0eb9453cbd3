// Resampling of float images with 1 to 4 interleaved channels (`channels` floats per pixel, rows `pitch`
// floats apart), one work-item per destination pixel over (dst_width, dst_height); work-items outside the
// destination do nothing, and so does every work-item for a channel count outside 1..4. All arithmetic is
// per channel in float.
// opencl_geometry_resize_linear_f32: pixel-centre aligned bilinear resize; neighbours outside the source
//   count as zero (weights are not renormalised).
// opencl_geometry_resize_area_f32: area-weighted average over each destination footprint; bilinear as
//   above when the resize does not shrink both axes.
// opencl_geometry_warp_affine_linear_f32: source position = 2x3 matrix times destination index (no
//   inversion, no half-pixel shift), bilinear, neighbours outside the source take the border value.
// opencl_geometry_downsample2x_box_f32: mean of the up to four source pixels (2x..2x+1, 2y..2y+1)
//   inside the source.

inline float4 LoadPixel(__global const float* img, int pitch, int channels, int x, int y) {
  __global const float* p = img + (size_t)y * (size_t)pitch + (size_t)x * (size_t)channels;
  if (channels == 1) return (float4)(p[0], 0.0f, 0.0f, 0.0f);
  if (channels == 2) return (float4)(p[0], p[1], 0.0f, 0.0f);
  if (channels == 3) return (float4)(p[0], p[1], p[2], 0.0f);
  return vload4(0, p);
}

inline void StorePixel(__global float* img, int pitch, int channels, int x, int y, float4 v) {
  __global float* p = img + (size_t)y * (size_t)pitch + (size_t)x * (size_t)channels;
  if (channels == 1) {
    p[0] = v.x;
  } else if (channels == 2) {
    p[0] = v.x;
    p[1] = v.y;
  } else if (channels == 3) {
    p[0] = v.x;
    p[1] = v.y;
    p[2] = v.z;
  } else {
    vstore4(v, 0, p);
  }
}

inline float4 PixelOr(__global const float* img, int w, int h, int pitch, int channels, int x, int y,
                      float4 outside) {
  if (x < 0 || y < 0 || x >= w || y >= h) return outside;
  return LoadPixel(img, pitch, channels, x, y);
}

inline float4 Bilinear(__global const float* img, int w, int h, int pitch, int channels, float u, float v,
                       float4 outside) {
  const float fx0 = floor(u);
  const float fy0 = floor(v);
  const float fx = u - fx0;
  const float fy = v - fy0;
  const int x0 = (int)fx0;
  const int y0 = (int)fy0;
  const float4 p00 = PixelOr(img, w, h, pitch, channels, x0, y0, outside);
  const float4 p10 = PixelOr(img, w, h, pitch, channels, x0 + 1, y0, outside);
  const float4 p01 = PixelOr(img, w, h, pitch, channels, x0, y0 + 1, outside);
  const float4 p11 = PixelOr(img, w, h, pitch, channels, x0 + 1, y0 + 1, outside);
  return (1.0f - fx) * (1.0f - fy) * p00 + fx * (1.0f - fy) * p10 + (1.0f - fx) * fy * p01 + fx * fy * p11;
}

inline float4 ResizeLinearAt(__global const float* src, int sw, int sh, int sp, int channels, int x, int y,
                             float sx, float sy) {
  const float u = ((float)x + 0.5f) * sx - 0.5f;
  const float v = ((float)y + 0.5f) * sy - 0.5f;
  return Bilinear(src, sw, sh, sp, channels, u, v, (float4)(0.0f));
}

__kernel void opencl_geometry_resize_linear_f32(__global const float* src, int src_width, int src_height,
                                                int src_pitch, __global float* dst, int dst_width,
                                                int dst_height, int dst_pitch, int channels) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= dst_width || y >= dst_height || channels < 1 || channels > 4) return;
  const float sx = (float)src_width / (float)dst_width;
  const float sy = (float)src_height / (float)dst_height;
  StorePixel(dst, dst_pitch, channels, x, y, ResizeLinearAt(src, src_width, src_height, src_pitch, channels, x, y, sx, sy));
}

__kernel void opencl_geometry_resize_area_f32(__global const float* src, int src_width, int src_height,
                                              int src_pitch, __global float* dst, int dst_width,
                                              int dst_height, int dst_pitch, int channels) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= dst_width || y >= dst_height || channels < 1 || channels > 4) return;
  const float sx = (float)src_width / (float)dst_width;
  const float sy = (float)src_height / (float)dst_height;
  float4 result;
  if (sx <= 1.0f || sy <= 1.0f) {
    result = ResizeLinearAt(src, src_width, src_height, src_pitch, channels, x, y, sx, sy);
  } else {
    const float fx0 = (float)x * sx;
    const float fx1 = (float)(x + 1) * sx;
    const float fy0 = (float)y * sy;
    const float fy1 = (float)(y + 1) * sy;
    const int i0 = max((int)floor(fx0), 0);
    const int i1 = min((int)ceil(fx1), src_width);
    const int j0 = max((int)floor(fy0), 0);
    const int j1 = min((int)ceil(fy1), src_height);
    float4 sum = (float4)(0.0f);
    float weight = 0.0f;
    for (int j = j0; j < j1; ++j) {
      const float wy = fmax(0.0f, fmin(fy1, (float)(j + 1)) - fmax(fy0, (float)j));
      if (wy <= 0.0f) continue;
      for (int i = i0; i < i1; ++i) {
        const float w = wy * fmax(0.0f, fmin(fx1, (float)(i + 1)) - fmax(fx0, (float)i));
        if (w <= 0.0f) continue;
        sum += w * LoadPixel(src, src_pitch, channels, i, j);
        weight += w;
      }
    }
    if (weight > 1e-8f) {
      result = sum / weight;
    } else {
      const int cx = clamp((int)fx0, 0, src_width - 1);
      const int cy = clamp((int)fy0, 0, src_height - 1);
      result = LoadPixel(src, src_pitch, channels, cx, cy);
    }
  }
  StorePixel(dst, dst_pitch, channels, x, y, result);
}

// m holds the matrix rows (m00, m01, m02) and (m10, m11, m12) in m.s012 and m.s345.
__kernel void opencl_geometry_warp_affine_linear_f32(__global const float* src, int src_width, int src_height,
                                                     int src_pitch, __global float* dst, int dst_width,
                                                     int dst_height, int dst_pitch, int channels, float8 m,
                                                     float4 border) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= dst_width || y >= dst_height || channels < 1 || channels > 4) return;
  const float u = m.s0 * (float)x + m.s1 * (float)y + m.s2;
  const float v = m.s3 * (float)x + m.s4 * (float)y + m.s5;
  StorePixel(dst, dst_pitch, channels, x, y, Bilinear(src, src_width, src_height, src_pitch, channels, u, v, border));
}

__kernel void opencl_geometry_downsample2x_box_f32(__global const float* src, int src_width, int src_height,
                                                   int src_pitch, __global float* dst, int dst_width,
                                                   int dst_height, int dst_pitch, int channels) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= dst_width || y >= dst_height || channels < 1 || channels > 4) return;
  float4 sum = (float4)(0.0f);
  int count = 0;
  for (int dy = 0; dy < 2; ++dy) {
    const int sy = 2 * y + dy;
    if (sy >= src_height) continue;
    for (int dx = 0; dx < 2; ++dx) {
      const int sx = 2 * x + dx;
      if (sx >= src_width) continue;
      sum += LoadPixel(src, src_pitch, channels, sx, sy);
      ++count;
    }
  }
  StorePixel(dst, dst_pitch, channels, x, y, count > 0 ? sum / (float)count : (float4)(0.0f));
}
