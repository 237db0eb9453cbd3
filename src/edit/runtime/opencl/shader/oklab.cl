// Oklab helpers, no kernels: linear AP1 to and from Oklab (AP1 is brought to D65 with Bradford, so AP1 white
// maps to L = 1, a = b = 0), and Oklab to polar LCh (hue in radians).

static inline float3 oklab_from_ap1(float3 rgb) {
  const float l = 0.631694013f * rgb.x + 0.348861603f * rgb.y + 0.019335190f * rgb.z;
  const float m = 0.270070163f * rgb.x + 0.630951453f * rgb.y + 0.099005298f * rgb.z;
  const float s = 0.098790269f * rgb.x + 0.185321549f * rgb.y + 0.716367829f * rgb.z;
  const float l_ = cbrt(l), m_ = cbrt(m), s_ = cbrt(s);
  return (float3)(0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_,
                  1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_,
                  0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_);
}

static inline float3 ap1_from_oklab(float3 lab) {
  const float l_ = lab.x + 0.3963377774f * lab.y + 0.2158037573f * lab.z;
  const float m_ = lab.x - 0.1055613458f * lab.y - 0.0638541728f * lab.z;
  const float s_ = lab.x - 0.0894841775f * lab.y - 1.2914855480f * lab.z;
  const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
  return (float3)(2.068802739f * l - 1.175172287f * m + 0.106575960f * s,
                  -0.876328522f * l + 2.149760160f * m - 0.273454027f * s,
                  -0.058594228f * l - 0.394073107f * m + 1.451975109f * s);
}

static inline float3 oklch_from_oklab(float3 lab) {
  return (float3)(lab.x, hypot(lab.y, lab.z), atan2(lab.z, lab.y));
}
