// Scope accumulation over an RGBA float image (float4 pixels, rows `stride` pixels apart).
// Values are clamped to [0, 1] (NaN counts as 0) and quantised into `bins` levels; bin = min(floor(v * bins), bins - 1).
// scope_histogram: adds every pixel into `histogram` (4 * bins uints: planes R, G, B, Rec.709 luma); the caller
//   zeroes it and passes __local scratch of 4 * bins uints; the launch may exceed the image (partial groups).
//   bins < 1 adds nothing.
// scope_waveform: adds every pixel into `waveform` (3 * levels * columns uints: planes R, G, B, each row-major by
//   level then column); column = x * columns / width; the caller zeroes it. columns or levels < 1 adds nothing.

static inline int scope_bin(float value, int bins) {
  const float v = isnan(value) ? 0.0f : clamp(value, 0.0f, 1.0f);
  return min((int)(v * (float)bins), bins - 1);
}

static inline float scope_luma(float4 rgba) {
  return 0.2126f * rgba.x + 0.7152f * rgba.y + 0.0722f * rgba.z;
}

__kernel void scope_histogram(__global const float4* image, int width, int height, int stride, int bins,
                              __global uint* histogram, __local uint* scratch) {
  if (bins < 1) {
    return;
  }
  const int local_size = (int)(get_local_size(0) * get_local_size(1));
  const int local_id = (int)(get_local_id(1) * get_local_size(0) + get_local_id(0));
  for (int i = local_id; i < 4 * bins; i += local_size) {
    scratch[i] = 0u;
  }
  barrier(CLK_LOCAL_MEM_FENCE);

  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x < width && y < height) {
    const float4 p = image[y * stride + x];
    atomic_inc(&scratch[scope_bin(p.x, bins)]);
    atomic_inc(&scratch[bins + scope_bin(p.y, bins)]);
    atomic_inc(&scratch[2 * bins + scope_bin(p.z, bins)]);
    atomic_inc(&scratch[3 * bins + scope_bin(scope_luma(p), bins)]);
  }
  barrier(CLK_LOCAL_MEM_FENCE);

  for (int i = local_id; i < 4 * bins; i += local_size) {
    if (scratch[i] != 0u) {
      atomic_add(&histogram[i], scratch[i]);
    }
  }
}

__kernel void scope_waveform(__global const float4* image, int width, int height, int stride, int columns,
                             int levels, __global uint* waveform) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height || columns < 1 || levels < 1) {
    return;
  }
  const float4 p = image[y * stride + x];
  const int column = (int)(((long)x * columns) / width);
  const int plane = levels * columns;
  atomic_inc(&waveform[scope_bin(p.x, levels) * columns + column]);
  atomic_inc(&waveform[plane + scope_bin(p.y, levels) * columns + column]);
  atomic_inc(&waveform[2 * plane + scope_bin(p.z, levels) * columns + column]);
}
