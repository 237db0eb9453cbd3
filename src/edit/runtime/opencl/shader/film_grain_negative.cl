// dag_film_grain_negative: negative grain alone on scene-linear AP1 RGBA float4 (rows `stride` pixels apart, alpha
// kept; in and out may be the same buffer; launches may extend past the image): each channel's value is taken to
// its negative density, the density grain is added, and the value is scaled by 10^(change of log exposure) that
// the grainy density stands for, so a strength of 0 returns the input. Values at or below 0 are kept.

__kernel void dag_film_grain_negative(__global const float4* in, __global float4* out, int width, int height,
                                      int stride, __global const float* film, ulong seed, int tile_x, int tile_y,
                                      float grain_strength, float grain_size) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 p = in[y * stride + x];
  const film_curve negative = film_negative_curve(film);
  float v[3] = {p.x, p.y, p.z};
  for (int c = 0; c < 3; ++c) {
    if (!(v[c] > 0.0f)) {
      continue;
    }
    const float log_exposure = log10(v[c]);
    const float density = film_density(negative, log_exposure);
    const float noise = fg_tile_grain(seed, tile_x + x, tile_y + y, c, grain_size);
    const float grainy = fg_negative_grain(film, density, noise, grain_strength);
    v[c] *= exp10(film_log_exposure(negative, grainy) - film_log_exposure(negative, density));
  }
  out[y * stride + x] = (float4)(v[0], v[1], v[2], p.w);
}
