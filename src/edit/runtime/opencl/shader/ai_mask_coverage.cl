// Masks from a segmentation model's coverage.
//   dag_ai_mask_coverage: combines a coverage plane (coverage_width x coverage_height floats, any resolution,
//                         sampled bilinearly with pixel centres aligned and edges clamped; values clamped to
//                         [0, 1] and multiplied by opacity; an empty plane counts as 0) into the mask plane
//                         (width x height floats) by mode:
//                         0 replace, 1 add (max), 2 subtract (m * (1 - c)), 3 intersect (min); other modes leave
//                         the mask unchanged.
//   dag_mask_blend:       out = original + mask * (edited - original) on RGBA float4 images (rows `stride`
//                         pixels apart), the mask clamped to [0, 1].
// Launches may extend past width x height.

#define AI_MASK_REPLACE 0
#define AI_MASK_ADD 1
#define AI_MASK_SUBTRACT 2
#define AI_MASK_INTERSECT 3

static inline float ai_mask_sample(__global const float* coverage, int cw, int ch, float fx, float fy) {
  fx = clamp(fx, 0.0f, (float)(cw - 1));
  fy = clamp(fy, 0.0f, (float)(ch - 1));
  const int x0 = (int)fx, y0 = (int)fy;
  const int x1 = min(x0 + 1, cw - 1), y1 = min(y0 + 1, ch - 1);
  const float tx = fx - (float)x0, ty = fy - (float)y0;
  const float top = mix(coverage[y0 * cw + x0], coverage[y0 * cw + x1], tx);
  const float bottom = mix(coverage[y1 * cw + x0], coverage[y1 * cw + x1], tx);
  return mix(top, bottom, ty);
}

__kernel void dag_ai_mask_coverage(__global const float* coverage, int coverage_width, int coverage_height,
                                   __global float* mask, int width, int height, int mode, float opacity) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float fx = ((float)x + 0.5f) * (float)coverage_width / (float)width - 0.5f;
  const float fy = ((float)y + 0.5f) * (float)coverage_height / (float)height - 0.5f;
  const bool empty = coverage_width < 1 || coverage_height < 1;
  const float sampled = empty ? 0.0f : ai_mask_sample(coverage, coverage_width, coverage_height, fx, fy);
  const float c = clamp(sampled, 0.0f, 1.0f) * opacity;
  const float m = mask[y * width + x];
  float result = m;
  switch (mode) {
    case AI_MASK_REPLACE: result = c; break;
    case AI_MASK_ADD: result = fmax(m, c); break;
    case AI_MASK_SUBTRACT: result = m * (1.0f - c); break;
    case AI_MASK_INTERSECT: result = fmin(m, c); break;
    default: break;
  }
  mask[y * width + x] = result;
}

__kernel void dag_mask_blend(__global const float4* original, __global const float4* edited,
                             __global const float* mask, __global float4* out, int width, int height, int stride) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float m = clamp(mask[y * width + x], 0.0f, 1.0f);
  const float4 a = original[y * stride + x];
  out[y * stride + x] = a + m * (edited[y * stride + x] - a);
}
