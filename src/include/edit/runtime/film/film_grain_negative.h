// Grain in the negative for OpenCL C (needs film_print_math.h and film_grain_tile.h before it): density
// fluctuates by strength * 2 sqrt(t (1 - t)) * noise, t being the density's position between the negative's
// dmin and dmax, so grain is strongest in the mid densities and vanishes at base and maximum.
#ifndef VARNIX_FILM_GRAIN_NEGATIVE_H
#define VARNIX_FILM_GRAIN_NEGATIVE_H

static inline float fg_negative_grain(__global const float* p, float density, float noise, float strength) {
  const float t = clamp((density - p[FILM_NEG_DMIN]) / (p[FILM_NEG_DMAX] - p[FILM_NEG_DMIN]), 0.0f, 1.0f);
  return density + strength * 2.0f * sqrt(t * (1.0f - t)) * noise;
}

// Scene linear AP1 through a grainy negative onto the print: the print's displayed linear light per channel.
static inline float3 fg_print_through_negative(__global const float* p, float3 scene, float3 noise, float strength) {
  const float3 density = (float3)(fg_negative_grain(p, film_negative_density(p, scene.x), noise.x, strength),
                                  fg_negative_grain(p, film_negative_density(p, scene.y), noise.y, strength),
                                  fg_negative_grain(p, film_negative_density(p, scene.z), noise.z, strength));
  return (float3)(film_print_from_negative_density(p, density.x), film_print_from_negative_density(p, density.y),
                  film_print_from_negative_density(p, density.z));
}

#endif
