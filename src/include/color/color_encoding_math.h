// Transfer functions between linear light and encoded values for OpenCL C, shared by the edit-graph programs.
// Ids: CE_TF_LINEAR, CE_TF_SRGB (piecewise sRGB), CE_TF_GAMMA22 (pure 2.2 power), CE_TF_PQ (ST 2084, linear
// 1.0 = 10000 cd/m2, clamped to [0, 1] both ways), CE_TF_ACESCCT (ACEScct log encoding). sRGB and gamma 2.2
// mirror negative values; an unknown id behaves as linear. Defining CE_OPENCL_POW_EXP2_LOG2 computes powers of
// positive bases as exp2(y * log2(x)), faster and within a few ulp.
#ifndef VARNIX_COLOR_ENCODING_MATH_H
#define VARNIX_COLOR_ENCODING_MATH_H

#define CE_TF_LINEAR 0
#define CE_TF_SRGB 1
#define CE_TF_GAMMA22 2
#define CE_TF_PQ 3
#define CE_TF_ACESCCT 4

#define CE_PQ_M1 0.1593017578125f
#define CE_PQ_M2 78.84375f
#define CE_PQ_C1 0.8359375f
#define CE_PQ_C2 18.8515625f
#define CE_PQ_C3 18.6875f

// x ** y for x >= 0.
static inline float ce_pow(float x, float y) {
#ifdef CE_OPENCL_POW_EXP2_LOG2
  return x > 0.0f ? exp2(y * log2(x)) : 0.0f;
#else
  return pow(x, y);
#endif
}

static inline float ce_srgb_encode(float x) {
  const float a = fabs(x);
  const float e = a <= 0.0031308f ? 12.92f * a : 1.055f * ce_pow(a, 1.0f / 2.4f) - 0.055f;
  return copysign(e, x);
}

static inline float ce_srgb_decode(float y) {
  const float a = fabs(y);
  const float d = a <= 0.04045f ? a / 12.92f : ce_pow((a + 0.055f) / 1.055f, 2.4f);
  return copysign(d, y);
}

static inline float ce_pq_encode(float x) {
  const float p = ce_pow(clamp(x, 0.0f, 1.0f), CE_PQ_M1);
  return ce_pow((CE_PQ_C1 + CE_PQ_C2 * p) / (1.0f + CE_PQ_C3 * p), CE_PQ_M2);
}

static inline float ce_pq_decode(float y) {
  const float p = ce_pow(clamp(y, 0.0f, 1.0f), 1.0f / CE_PQ_M2);
  return ce_pow(fmax(p - CE_PQ_C1, 0.0f) / (CE_PQ_C2 - CE_PQ_C3 * p), 1.0f / CE_PQ_M1);
}

static inline float ce_acescct_encode(float x) {
  return x <= 0.0078125f ? 10.5402377416545f * x + 0.0729055341958355f : (log2(x) + 9.72f) / 17.52f;
}

static inline float ce_acescct_decode(float y) {
  return y <= 0.155251141552511f ? (y - 0.0729055341958355f) / 10.5402377416545f : exp2(y * 17.52f - 9.72f);
}

static inline float ce_encode(float x, int transfer) {
  switch (transfer) {
    case CE_TF_SRGB: return ce_srgb_encode(x);
    case CE_TF_GAMMA22: return copysign(ce_pow(fabs(x), 1.0f / 2.2f), x);
    case CE_TF_PQ: return ce_pq_encode(x);
    case CE_TF_ACESCCT: return ce_acescct_encode(x);
    default: return x;
  }
}

static inline float ce_decode(float y, int transfer) {
  switch (transfer) {
    case CE_TF_SRGB: return ce_srgb_decode(y);
    case CE_TF_GAMMA22: return copysign(ce_pow(fabs(y), 2.2f), y);
    case CE_TF_PQ: return ce_pq_decode(y);
    case CE_TF_ACESCCT: return ce_acescct_decode(y);
    default: return y;
  }
}

static inline float3 ce_encode3(float3 v, int transfer) {
  return (float3)(ce_encode(v.x, transfer), ce_encode(v.y, transfer), ce_encode(v.z, transfer));
}

static inline float3 ce_decode3(float3 v, int transfer) {
  return (float3)(ce_decode(v.x, transfer), ce_decode(v.y, transfer), ce_decode(v.z, transfer));
}

#endif
