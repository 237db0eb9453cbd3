// dag_film_print_scan: film rendering of scene-linear AP1 RGBA float4 (rows `stride` pixels apart, alpha kept; in
// and out may be the same buffer; launches may extend past the image): scale by 2^exposure of the DRT
// parameters, expose the negative with grain (FILM_* parameters; grain at absolute pixel (tile_x + x, tile_y + y)
// from `seed`, `grain_size`, `grain_strength` in density units), print it, and scan the print to the display with
// the DRT's primaries and encoding. The tone curve is the film's; the DRT curve and gamut compression are not
// applied.

__kernel void dag_film_print_scan(__global const float4* in, __global float4* out, int width, int height, int stride,
                                  __global const float* film, __global const float* drt, ulong seed, int tile_x,
                                  int tile_y, float grain_strength, float grain_size) {
  int x, y;
  if (!dag_pixel(&x, &y, width, height)) {
    return;
  }
  const drt_params d = drt_load_params(drt);
  const float4 p = in[y * stride + x];
  const float3 noise = fg_tile_grain3(seed, tile_x + x, tile_y + y, grain_size);
  const float3 print = fg_print_through_negative(film, p.xyz * exp2(d.exposure), noise, grain_strength);
  out[y * stride + x] = (float4)(cst_display_encode(print, d), p.w);
}
