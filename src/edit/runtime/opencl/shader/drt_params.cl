// Display rendering transform parameters, no kernels: the host passes them as DRT_PARAM_COUNT floats indexed by
// the DRT_* constants; ids are stored as floats and rounded.

#define DRT_EXPOSURE 0        // stops applied to the scene before rendering
#define DRT_CONTRAST 1        // tone-curve exponent (> 0)
#define DRT_GREY_IN 2         // scene value that renders as grey_out
#define DRT_GREY_OUT 3        // display value of grey_in, as a fraction of peak (0 < grey_out < 1)
#define DRT_PEAK_NITS 4       // display peak in cd/m2 (used by the PQ encoding)
#define DRT_GAMUT_COMPRESS 5  // non-zero: ACES reference gamut compression before the tone curve
#define DRT_PRIMARIES 6       // display primaries id
#define DRT_TRANSFER 7        // display transfer id
#define DRT_PARAM_COUNT 8

typedef struct {
  float exposure;
  float contrast;
  float grey_in;
  float grey_out;
  float peak_nits;
  int gamut_compress;
  int primaries;
  int transfer;
} drt_params;

static inline drt_params drt_load_params(__global const float* p) {
  drt_params d;
  d.exposure = p[DRT_EXPOSURE];
  d.contrast = p[DRT_CONTRAST];
  d.grey_in = p[DRT_GREY_IN];
  d.grey_out = p[DRT_GREY_OUT];
  d.peak_nits = p[DRT_PEAK_NITS];
  d.gamut_compress = (int)rint(p[DRT_GAMUT_COMPRESS]);
  d.primaries = (int)rint(p[DRT_PRIMARIES]);
  d.transfer = (int)rint(p[DRT_TRANSFER]);
  return d;
}
