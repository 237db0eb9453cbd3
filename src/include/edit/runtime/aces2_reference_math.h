// ACES reference colour math for OpenCL C: conversions between CIE XYZ (D65) and linear AP1 (ACES white),
// with Bradford adaptation between the two whites.
#ifndef VARNIX_ACES2_REFERENCE_MATH_H
#define VARNIX_ACES2_REFERENCE_MATH_H

static inline float3 aces_xyz_d65_to_ap1(float3 v) {
  return (float3)(1.660585326f * v.x - 0.315295561f * v.y - 0.241509328f * v.z,
                  -0.659926063f * v.x + 1.608391470f * v.y + 0.017298595f * v.z,
                  0.009002569f * v.x - 0.003566876f * v.y + 0.913643313f * v.z);
}

static inline float3 aces_ap1_to_xyz_d65(float3 v) {
  return (float3)(0.652237542f * v.x + 0.128236136f * v.y + 0.169982249f * v.z,
                  0.267672180f * v.x + 0.674339989f * v.y + 0.057987831f * v.z,
                  -0.005381816f * v.x + 0.001369060f * v.y + 1.093070506f * v.z);
}

#endif
