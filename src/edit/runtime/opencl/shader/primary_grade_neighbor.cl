// dag_primary_grade_neighbor: local-contrast (clarity) grade of linear AP1 RGBA float4 (rows `stride` pixels apart,
// alpha kept; in and out must differ; launches may extend past the image). Oklab lightness L moves away from the
// mean L of its (2 radius + 1)^2 neighbourhood (clipped to the image; a negative radius counts as 0):
// L' = L + amount * (L - mean); a and b are kept.

__kernel void dag_primary_grade_neighbor(__global const float4* in, __global float4* out, int width, int height,
                                         int stride, int radius, float amount) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  radius = max(radius, 0);
  float sum = 0.0f;
  int count = 0;
  for (int sy = max(0, y - radius); sy <= min(height - 1, y + radius); ++sy) {
    for (int sx = max(0, x - radius); sx <= min(width - 1, x + radius); ++sx) {
      sum += oklab_from_ap1(in[sy * stride + sx].xyz).x;
      ++count;
    }
  }
  const float4 p = in[y * stride + x];
  float3 lab = oklab_from_ap1(p.xyz);
  lab.x += amount * (lab.x - sum / (float)count);
  out[y * stride + x] = (float4)(ap1_from_oklab(lab), p.w);
}
