// Grain after rendering, at absolute pixel (tile_x + x, tile_y + y) so tiles agree; RGBA float4 images (rows
// `stride` pixels apart); launches may extend past the image.
//   dag_film_grain_post:  adds fg_post_apply grain (noise from `seed`, `grain_size`; strength and chroma as there)
//                         to an image encoded with `transfer`; other encodings pass through sRGB for the grain and
//                         back. Alpha is kept; in and out may be the same buffer.
//   dag_film_grain_field: writes the grain field itself: .xyz the channel noises, .w the luma noise.

#define FG_MONO_CHANNEL 3

__kernel void dag_film_grain_post(__global const float4* in, __global float4* out, int width, int height, int stride,
                                  int transfer, ulong seed, int tile_x, int tile_y, float strength, float grain_size,
                                  float chroma) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 p = in[y * stride + x];
  const bool srgb = transfer == CE_TF_SRGB;
  const float3 encoded = srgb ? p.xyz : ce_encode3(ce_decode3(p.xyz, transfer), CE_TF_SRGB);
  const int gx = tile_x + x, gy = tile_y + y;
  const float3 grainy = fg_post_apply(encoded, fg_tile_grain(seed, gx, gy, FG_MONO_CHANNEL, grain_size),
                                      fg_tile_grain3(seed, gx, gy, grain_size), strength, chroma);
  const float3 result = srgb ? grainy : ce_encode3(ce_decode3(grainy, CE_TF_SRGB), transfer);
  out[y * stride + x] = (float4)(result, p.w);
}

__kernel void dag_film_grain_field(__global float4* out, int width, int height, int stride, ulong seed, int tile_x,
                                   int tile_y, float grain_size) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const int gx = tile_x + x, gy = tile_y + y;
  out[y * stride + x] =
      (float4)(fg_tile_grain3(seed, gx, gy, grain_size), fg_tile_grain(seed, gx, gy, FG_MONO_CHANNEL, grain_size));
}
