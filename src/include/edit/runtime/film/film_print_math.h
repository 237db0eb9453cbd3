// Film print math for OpenCL C: a negative and a print stock as logistic characteristic curves (density against
// log10 exposure), printing the negative's transmitted light onto the print, and the print's transmittance as
// displayed linear light. Parameters come as a float array indexed by the FILM_* constants below.
#ifndef VARNIX_FILM_PRINT_MATH_H
#define VARNIX_FILM_PRINT_MATH_H

#define FILM_NEG_DMIN 0     // negative base density
#define FILM_NEG_DMAX 1     // negative maximum density
#define FILM_NEG_GAMMA 2    // negative slope at its midpoint (density per log10 exposure)
#define FILM_NEG_SPEED 3    // log10 scene exposure at the negative's midpoint
#define FILM_PRINT_DMIN 4   // print base density
#define FILM_PRINT_DMAX 5   // print maximum density
#define FILM_PRINT_GAMMA 6  // print slope at its midpoint
#define FILM_PRINT_LIGHT 7  // log10 printer light: print exposure = light - negative density
#define FILM_PARAM_COUNT 8

typedef struct {
  float dmin, dmax, gamma, speed;
} film_curve;

static inline film_curve film_negative_curve(__global const float* p) {
  const film_curve c = {p[FILM_NEG_DMIN], p[FILM_NEG_DMAX], p[FILM_NEG_GAMMA], p[FILM_NEG_SPEED]};
  return c;
}

// The print's midpoint sits at print exposure 0, so the printer light alone sets the print's brightness.
static inline film_curve film_print_curve(__global const float* p) {
  const film_curve c = {p[FILM_PRINT_DMIN], p[FILM_PRINT_DMAX], p[FILM_PRINT_GAMMA], 0.0f};
  return c;
}

// dmin + (dmax - dmin) / (1 + exp(-k (e - speed))) with k chosen so the midpoint slope is gamma.
static inline float film_density(film_curve c, float log_exposure) {
  const float range = c.dmax - c.dmin;
  const float k = 4.0f * c.gamma / range;
  return c.dmin + range / (1.0f + exp(-k * (log_exposure - c.speed)));
}

// Inverse of film_density for densities strictly between dmin and dmax (clamped just inside).
static inline float film_log_exposure(film_curve c, float density) {
  const float range = c.dmax - c.dmin;
  const float k = 4.0f * c.gamma / range;
  const float t = clamp((density - c.dmin) / range, 1e-6f, 1.0f - 1e-6f);
  return c.speed - log(1.0f / t - 1.0f) / k;
}

// Negative density of a linear scene value (values at or below 1e-6 count as 1e-6).
static inline float film_negative_density(__global const float* p, float scene) {
  return film_density(film_negative_curve(p), log10(fmax(scene, 1e-6f)));
}

// Displayed linear light of the print made from a negative density, normalised so the print's base (dmin)
// shows as 1.
static inline float film_print_from_negative_density(__global const float* p, float negative_density) {
  const film_curve print = film_print_curve(p);
  const float density = film_density(print, p[FILM_PRINT_LIGHT] - negative_density);
  return exp10(print.dmin - density);
}

#endif
