// Camera-profile math for OpenCL C: dual-illuminant interpolation of profile matrices by inverse correlated
// colour temperature, and 3x3 matrices (9 floats, row-major) applied to RGB.
#ifndef VARNIX_DNG_PROFILE_GPU_MATH_H
#define VARNIX_DNG_PROFILE_GPU_MATH_H

// Weight of the first illuminant's matrix: 1 at or beyond cct1, 0 at or beyond cct2, linear in 1/cct between.
// Equal temperatures, or a temperature that is not positive, select the first matrix.
static inline float dng_illuminant_weight(float cct, float cct1, float cct2) {
  if (cct1 == cct2 || !(cct > 0.0f) || !(cct1 > 0.0f) || !(cct2 > 0.0f)) {
    return 1.0f;
  }
  return clamp((1.0f / cct - 1.0f / cct2) / (1.0f / cct1 - 1.0f / cct2), 0.0f, 1.0f);
}

static inline float3 dng_mat3_apply(__global const float* m, float3 v) {
  return (float3)(m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
                  m[6] * v.x + m[7] * v.y + m[8] * v.z);
}

// w * (m1 v) + (1 - w) * (m2 v), the same as applying the interpolated matrix.
static inline float3 dng_mat3_apply_mix(__global const float* m1, __global const float* m2, float w, float3 v) {
  return w * dng_mat3_apply(m1, v) + (1.0f - w) * dng_mat3_apply(m2, v);
}

// XYZ (D50, the profile connection space) to linear AP1 (ACES white) with Bradford adaptation.
static inline float3 dng_xyz_d50_to_ap1(float3 v) {
  return (float3)(1.592708280f * v.x - 0.351770423f * v.y - 0.222904285f * v.z,
                  -0.675909078f * v.x + 1.639252371f * v.y + 0.015108393f * v.z,
                  0.019950492f * v.x - 0.022542744f * v.y + 1.215851290f * v.z);
}

#endif
