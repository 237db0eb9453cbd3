// ACES reference gamut compression for OpenCL C, on linear AP1: each channel's distance from the achromatic
// axis, (max - c) / |max|, is kept below its threshold and compressed beyond it so that the limit distance lands
// on the gamut boundary (distance 1); achromatic pixels are unchanged. Thresholds (cyan, magenta, yellow)
// 0.815, 0.803, 0.880; limits 1.147, 1.264, 1.312; power 1.2.
#ifndef VARNIX_ACES_REFERENCE_GAMUT_COMPRESSION_H
#define VARNIX_ACES_REFERENCE_GAMUT_COMPRESSION_H

#define ACES_RGC_POWER 1.2f

static inline float aces_rgc_compress_distance(float dist, float threshold, float limit) {
  if (dist < threshold) {
    return dist;
  }
  const float scale = (limit - threshold) /
                      pow(pow((1.0f - threshold) / (limit - threshold), -ACES_RGC_POWER) - 1.0f, 1.0f / ACES_RGC_POWER);
  const float normalised = (dist - threshold) / scale;
  return threshold + scale * normalised / pow(1.0f + pow(normalised, ACES_RGC_POWER), 1.0f / ACES_RGC_POWER);
}

static inline float3 aces_rgc_compress(float3 rgb) {
  const float achromatic = fmax(rgb.x, fmax(rgb.y, rgb.z));
  if (achromatic == 0.0f) {
    return rgb;
  }
  const float magnitude = fabs(achromatic);
  const float3 dist = (achromatic - rgb) / magnitude;
  const float3 compressed =
      (float3)(aces_rgc_compress_distance(dist.x, 0.815f, 1.147f), aces_rgc_compress_distance(dist.y, 0.803f, 1.264f),
               aces_rgc_compress_distance(dist.z, 0.880f, 1.312f));
  return achromatic - compressed * magnitude;
}

#endif
