// Grain of a chosen size at absolute image coordinates for OpenCL C (needs film_grain_field.h before it), so the
// tiles of one image agree at their seams. With grain_size <= 1 every pixel is its own cell; otherwise cells are
// grain_size pixels wide and a pixel blends the four nearest cells bilinearly, rescaled by the weights' norm so
// the variance stays 1 everywhere.
#ifndef VARNIX_FILM_GRAIN_TILE_H
#define VARNIX_FILM_GRAIN_TILE_H

static inline float fg_tile_grain(ulong seed, int x, int y, int channel, float grain_size) {
  if (!(grain_size > 1.0f)) {
    return fg_cell_noise(seed, x, y, channel);
  }
  const float px = (float)x + 0.5f, py = (float)y + 0.5f;
  const float x0 = floor(px / grain_size - 0.5f), y0 = floor(py / grain_size - 0.5f);
  // The offset from the cell centre in one rounding, so far from the origin the blend stays as exact as near it.
  const float tx = clamp(fma(-(x0 + 0.5f), grain_size, px) / grain_size, 0.0f, 1.0f);
  const float ty = clamp(fma(-(y0 + 0.5f), grain_size, py) / grain_size, 0.0f, 1.0f);
  const int cx = (int)x0, cy = (int)y0;
  const float w00 = (1.0f - tx) * (1.0f - ty), w10 = tx * (1.0f - ty), w01 = (1.0f - tx) * ty, w11 = tx * ty;
  const float value = w00 * fg_cell_noise(seed, cx, cy, channel) + w10 * fg_cell_noise(seed, cx + 1, cy, channel) +
                      w01 * fg_cell_noise(seed, cx, cy + 1, channel) +
                      w11 * fg_cell_noise(seed, cx + 1, cy + 1, channel);
  return value / sqrt(w00 * w00 + w10 * w10 + w01 * w01 + w11 * w11);
}

static inline float3 fg_tile_grain3(ulong seed, int x, int y, float grain_size) {
  return (float3)(fg_tile_grain(seed, x, y, 0, grain_size), fg_tile_grain(seed, x, y, 1, grain_size),
                  fg_tile_grain(seed, x, y, 2, grain_size));
}

#endif
