// Grain added after rendering, for OpenCL C (needs color_encoding_math.h and film_grain_tile.h before it). The
// grain is added to sRGB-encoded values, where it looks even across tones, with amplitude
// strength * 4 v (1 - v) for the pixel's encoded luma v (Rec.709 weights, clamped to [0, 1]), so pure black and
// white stay clean. Each channel's noise is mix(luma noise, its own noise, chroma).
#ifndef VARNIX_FILM_GRAIN_POST_H
#define VARNIX_FILM_GRAIN_POST_H

static inline float3 fg_post_apply(float3 srgb, float mono_noise, float3 colour_noise, float strength, float chroma) {
  const float v = clamp(0.2126f * srgb.x + 0.7152f * srgb.y + 0.0722f * srgb.z, 0.0f, 1.0f);
  const float amplitude = strength * 4.0f * v * (1.0f - v);
  return srgb + amplitude * mix((float3)(mono_noise), colour_noise, chroma);
}

#endif
