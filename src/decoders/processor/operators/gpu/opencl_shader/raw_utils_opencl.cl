// Shared raw helpers, no kernels: Bayer colour lookup, parity-preserving mirrored addressing and guarded loads.
// A Bayer layout is packed in a uint, 2 bits per 2x2 position i = (y & 1) * 2 + (x & 1): 0 red, 1 green, 2 blue.
// Mirroring reflects about the edge pixel (-1 -> 1), so a mirrored sample keeps the colour of the position it
// stands in for.

static inline int raw_cfa_color(uint cfa, int x, int y) {
  return (int)((cfa >> (2 * (((y & 1) << 1) | (x & 1)))) & 3u);
}

static inline int raw_cfa_position(int x, int y) { return ((y & 1) << 1) | (x & 1); }

static inline float raw_lane(float4 v, int i) { return i == 0 ? v.x : i == 1 ? v.y : i == 2 ? v.z : v.w; }

static inline int raw_mirror(int i, int n) {
  if (n <= 1) {
    return 0;
  }
  const int period = 2 * (n - 1);
  i = abs(i) % period;
  return i >= n ? period - i : i;
}

static inline float raw_load(__global const float* image, int x, int y, int width, int height, int stride) {
  return image[raw_mirror(y, height) * stride + raw_mirror(x, width)];
}

static inline float4 raw_load4(__global const float4* image, int x, int y, int width, int height, int stride) {
  return image[raw_mirror(y, height) * stride + raw_mirror(x, width)];
}
