// Camera RGB to the reference space: out.rgb = M * (wb * in.rgb) with M given as its three rows (w ignored) and
// per-channel white-balance multipliers wb; alpha is kept. RGBA float4 images, rows `stride` pixels apart; in and
// out may be the same buffer. Launches may extend past width x height.

__kernel void cvt_ref_space(__global const float4* in, __global float4* out, int width, int height, int stride,
                            float4 wb, float4 row0, float4 row1, float4 row2) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 p = in[y * stride + x];
  const float3 v = p.xyz * wb.xyz;
  out[y * stride + x] = (float4)(dot(row0.xyz, v), dot(row1.xyz, v), dot(row2.xyz, v), p.w);
}
