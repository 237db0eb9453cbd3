// Linearisation of display-referred raster pixels for OpenCL C (needs color_encoding_math.h before it): an
// encoded RGBA value becomes linear RGB with alpha kept; premultiplied pixels are divided by alpha before
// decoding and multiplied again after, so the transfer curve sees the true colour.
#ifndef VARNIX_RASTER_LINEARIZE_MATH_H
#define VARNIX_RASTER_LINEARIZE_MATH_H

static inline float4 raster_linearize(float4 encoded, int transfer, int premultiplied) {
  const float alpha = encoded.w;
  if (premultiplied && !(alpha > 0.0f)) {
    return (float4)(0.0f, 0.0f, 0.0f, alpha);
  }
  const float3 straight = premultiplied ? encoded.xyz / alpha : encoded.xyz;
  const float3 linear = ce_decode3(straight, transfer);
  return (float4)(premultiplied ? linear * alpha : linear, alpha);
}

#endif
