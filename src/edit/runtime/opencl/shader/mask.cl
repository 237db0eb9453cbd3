// Range masks from linear AP1 RGBA float4 (rows `stride` pixels apart) into a float plane of width x height
// (dense rows), compared in Oklab; launches may extend past the image.
//   dag_mask_luminance_range: 1 for lightness L in [lo, hi], falling to 0 over `feather` outside it (smoothstep);
//                             with feather <= 0 the edges are hard.
//   dag_mask_color_range:     1 within distance `radius` of target.xyz (Oklab L, a, b), falling to 0 over
//                             `feather` beyond it; the lightness difference counts times lightness_weight.

static inline float mask_soft_below(float value, float edge, float feather) {
  return feather > 0.0f ? 1.0f - smoothstep(edge, edge + feather, value) : (value <= edge ? 1.0f : 0.0f);
}

__kernel void dag_mask_luminance_range(__global const float4* in, __global float* mask, int width, int height,
                                       int stride, float lo, float hi, float feather) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float l = oklab_from_ap1(in[y * stride + x].xyz).x;
  mask[y * width + x] = mask_soft_below(-l, -lo, feather) * mask_soft_below(l, hi, feather);
}

__kernel void dag_mask_color_range(__global const float4* in, __global float* mask, int width, int height, int stride,
                                   float4 target, float radius, float feather, float lightness_weight) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float3 d = oklab_from_ap1(in[y * stride + x].xyz) - target.xyz;
  const float distance = sqrt(lightness_weight * lightness_weight * d.x * d.x + d.y * d.y + d.z * d.z);
  mask[y * width + x] = mask_soft_below(distance, radius, feather);
}
