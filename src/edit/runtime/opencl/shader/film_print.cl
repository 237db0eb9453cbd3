// dag_film_print: scene-linear AP1 RGBA float4 (rows `stride` pixels apart, alpha kept; in and out may be the
// same buffer; launches may extend past the image) through a grainy negative onto a print (FILM_* parameters),
// giving the print's displayed linear light per channel (1 = print base). Grain at absolute pixel
// (tile_x + x, tile_y + y) from `seed` and `grain_size`, `grain_strength` in density units (0: no grain).

__kernel void dag_film_print(__global const float4* in, __global float4* out, int width, int height, int stride,
                             __global const float* film, ulong seed, int tile_x, int tile_y, float grain_strength,
                             float grain_size) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 p = in[y * stride + x];
  const float3 noise = fg_tile_grain3(seed, tile_x + x, tile_y + y, grain_size);
  out[y * stride + x] = (float4)(fg_print_through_negative(film, p.xyz, noise, grain_strength), p.w);
}
