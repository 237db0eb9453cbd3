// Display primaries to linear AP1 for OpenCL C (needs aces2_reference_math.h before it). Primaries ids:
// DISPLAY_PRIMARIES_REC709 (also sRGB), DISPLAY_PRIMARIES_P3_D65, DISPLAY_PRIMARIES_REC2020, all with a D65 white;
// an unknown id is treated as Rec.709.
#ifndef VARNIX_DISPLAY_TO_AP1_MATH_H
#define VARNIX_DISPLAY_TO_AP1_MATH_H

#define DISPLAY_PRIMARIES_REC709 0
#define DISPLAY_PRIMARIES_P3_D65 1
#define DISPLAY_PRIMARIES_REC2020 2

static inline float3 display_to_xyz_d65(float3 v, int primaries) {
  switch (primaries) {
    case DISPLAY_PRIMARIES_P3_D65:
      return (float3)(0.486570949f * v.x + 0.265667693f * v.y + 0.198217285f * v.z,
                      0.228974564f * v.x + 0.691738522f * v.y + 0.079286914f * v.z,
                      0.045113382f * v.y + 1.043944369f * v.z);
    case DISPLAY_PRIMARIES_REC2020:
      return (float3)(0.636958048f * v.x + 0.144616904f * v.y + 0.168880975f * v.z,
                      0.262700212f * v.x + 0.677998072f * v.y + 0.059301716f * v.z,
                      0.028072693f * v.y + 1.060985058f * v.z);
    default:
      return (float3)(0.412390799f * v.x + 0.357584339f * v.y + 0.180480788f * v.z,
                      0.212639006f * v.x + 0.715168679f * v.y + 0.072192315f * v.z,
                      0.019330819f * v.x + 0.119194780f * v.y + 0.950532152f * v.z);
  }
}

static inline float3 display_to_ap1(float3 v, int primaries) {
  return aces_xyz_d65_to_ap1(display_to_xyz_d65(v, primaries));
}

#endif
