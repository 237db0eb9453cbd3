// dag_drt: display rendering of scene-linear AP1 RGBA float4 (rows `stride` pixels apart, alpha kept; in and out
// may be the same buffer; launches may extend past the image) with the DRT_* parameters: scale by
// 2^exposure, optional ACES reference gamut compression, negatives to 0, then per channel the tone curve
// t(x) = x^n / (x^n + s^n) with n = contrast and s^n = grey_in^n (1 / grey_out - 1), so grey_in maps to grey_out
// and highlights roll off below 1; then display primaries and encoding (cst_display_encode).

static inline float drt_tone(float x, drt_params d) {
  const float n = d.contrast;
  const float xn = pow(fmax(x, 0.0f), n);
  const float sn = pow(d.grey_in, n) * (1.0f / d.grey_out - 1.0f);
  return xn / (xn + sn);
}

__kernel void dag_drt(__global const float4* in, __global float4* out, int width, int height, int stride,
                      __global const float* params) {
  int x, y;
  if (!dag_pixel(&x, &y, width, height)) {
    return;
  }
  const drt_params d = drt_load_params(params);
  const float4 p = in[y * stride + x];
  float3 rgb = p.xyz * exp2(d.exposure);
  if (d.gamut_compress) {
    rgb = aces_rgc_compress(rgb);
  }
  const float3 toned = (float3)(drt_tone(rgb.x, d), drt_tone(rgb.y, d), drt_tone(rgb.z, d));
  out[y * stride + x] = (float4)(cst_display_encode(toned, d), p.w);
}
