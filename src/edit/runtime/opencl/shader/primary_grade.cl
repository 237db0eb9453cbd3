// dag_primary_grade: primary colour grade of linear AP1 RGBA float4 (rows `stride` pixels apart, alpha kept; in
// and out may be the same buffer; launches may extend past the image). Per channel c, with lift, gamma and gain
// from the .xyz of their vectors:
//   v = gain_c * (x + lift_c * (1 - x)), then v = sign(v) |v|^(1 / gamma_c) (gamma_c <= 0 counts as 1);
// then saturation scales Oklab a and b by `saturation` (0 gives the grey of equal Oklab lightness).

static inline float grade_power(float v, float gamma) {
  const float g = gamma > 0.0f ? gamma : 1.0f;
  return copysign(pow(fabs(v), 1.0f / g), v);
}

__kernel void dag_primary_grade(__global const float4* in, __global float4* out, int width, int height, int stride,
                                float4 lift, float4 gamma, float4 gain, float saturation) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 p = in[y * stride + x];
  const float3 v = gain.xyz * (p.xyz + lift.xyz * (1.0f - p.xyz));
  float3 graded = (float3)(grade_power(v.x, gamma.x), grade_power(v.y, gamma.y), grade_power(v.z, gamma.z));
  if (saturation != 1.0f) {
    float3 lab = oklab_from_ap1(graded);
    lab.yz *= saturation;
    graded = ap1_from_oklab(lab);
  }
  out[y * stride + x] = (float4)(graded, p.w);
}
