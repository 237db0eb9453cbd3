// Colour space transforms of the display end, no kernels: linear AP1 to display primaries (Bradford, ACES white to
// D65; ids as in the display headers, unknown ids as Rec.709) and the final display encoding: clamp to [0, 1] of
// peak, then the transfer, PQ scaled so 1 is the peak's share of 10000 cd/m2.

static inline float3 cst_ap1_to_display(float3 v, int primaries) {
  switch (primaries) {
    case 1:
      return (float3)(1.379214128f * v.x - 0.308864145f * v.y - 0.070349984f * v.z,
                      -0.069334858f * v.x + 1.082296746f * v.y - 0.012961888f * v.z,
                      -0.002159010f * v.x - 0.045459325f * v.y + 1.047618334f * v.z);
    case 2:
      return (float3)(1.025824748f * v.x - 0.020053191f * v.y - 0.005771557f * v.z,
                      -0.002234370f * v.x + 1.004586502f * v.y - 0.002352132f * v.z,
                      -0.005013351f * v.x - 0.025290072f * v.y + 1.030303423f * v.z);
    default:
      return (float3)(1.705050993f * v.x - 0.621792121f * v.y - 0.083258872f * v.z,
                      -0.130256418f * v.x + 1.140804737f * v.y - 0.010548319f * v.z,
                      -0.024003357f * v.x - 0.128968976f * v.y + 1.152972333f * v.z);
  }
}

static inline float3 cst_display_encode(float3 ap1, drt_params d) {
  float3 display = clamp(cst_ap1_to_display(ap1, d.primaries), 0.0f, 1.0f);
  if (d.transfer == CE_TF_PQ) {
    display *= d.peak_nits / 10000.0f;
  }
  return ce_encode3(display, d.transfer);
}
