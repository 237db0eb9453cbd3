// dag_display_to_ap1: display-referred RGBA float4 (rows `stride` pixels apart) encoded with `transfer` in
// `primaries` (ids of the colour headers) to linear AP1; alpha is kept, premultiplied input gives premultiplied
// output. in and out may be the same buffer; launches may extend past the image.

__kernel void dag_display_to_ap1(__global const float4* in, __global float4* out, int width, int height, int stride,
                                 int transfer, int primaries, int premultiplied) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 linear = raster_linearize(in[y * stride + x], transfer, premultiplied);
  out[y * stride + x] = (float4)(display_to_ap1(linear.xyz, primaries), linear.w);
}
