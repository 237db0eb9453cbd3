// RCD (ratio corrected demosaicing) of a linear Bayer plane in [0, 1] (rows `stride` floats apart) into RGBA
// float4 images (alpha 1, rows `out_stride` pixels apart), in three passes launched over at least width x height:
//   rcd_green:     out <- the native sample in its channel, green estimated at red and blue sites;
//   rcd_rb_at_rb:  out <- rgb (pass 1) with blue at red sites and red at blue sites, from the diagonals;
//   rcd_rb_at_g:   out <- rgb (pass 2) with red and blue at green sites.
// Each pass reads only its inputs, so in and out must be different buffers. Reads beyond the edges mirror
// (keeping the CFA phase); estimates are clamped to [0, 1].

#define RCD_EPS 1e-5f
#define RCD_EPSSQ 1e-10f

typedef struct {
  __global const float* cfa;
  int width;
  int height;
  int stride;
} rcd_plane;

static inline float rcd_at(rcd_plane p, int x, int y) { return raw_load(p.cfa, x, y, p.width, p.height, p.stride); }

// Squared high-pass of the colour differences along the direction (dx, dy).
static inline float rcd_hpf(rcd_plane p, int x, int y, int dx, int dy) {
  const float v = (rcd_at(p, x - 3 * dx, y - 3 * dy) - rcd_at(p, x - dx, y - dy) - rcd_at(p, x + dx, y + dy) +
                   rcd_at(p, x + 3 * dx, y + 3 * dy)) -
                  3.0f * (rcd_at(p, x - 2 * dx, y - 2 * dy) + rcd_at(p, x + 2 * dx, y + 2 * dy)) +
                  6.0f * rcd_at(p, x, y);
  return v * v;
}

static inline float rcd_stat(rcd_plane p, int x, int y, int dx, int dy) {
  return fmax(RCD_EPSSQ, rcd_hpf(p, x - dx, y - dy, dx, dy) + rcd_hpf(p, x, y, dx, dy) +
                             rcd_hpf(p, x + dx, y + dy, dx, dy));
}

// Vertical (towards 1) against horizontal (towards 0) discrimination.
static inline float rcd_vh_dir(rcd_plane p, int x, int y) {
  const float v = rcd_stat(p, x, y, 0, 1);
  const float h = rcd_stat(p, x, y, 1, 0);
  return v / (v + h);
}

// Main-diagonal (towards 1) against anti-diagonal (towards 0) discrimination.
static inline float rcd_pq_dir(rcd_plane p, int x, int y) {
  const float pd = rcd_stat(p, x, y, 1, 1);
  const float qd = rcd_stat(p, x, y, 1, -1);
  return pd / (pd + qd);
}

static inline float rcd_lpf(rcd_plane p, int x, int y) {
  return rcd_at(p, x, y) +
         0.5f * (rcd_at(p, x, y - 1) + rcd_at(p, x, y + 1) + rcd_at(p, x - 1, y) + rcd_at(p, x + 1, y)) +
         0.25f * (rcd_at(p, x - 1, y - 1) + rcd_at(p, x + 1, y - 1) + rcd_at(p, x - 1, y + 1) +
                  rcd_at(p, x + 1, y + 1));
}

// The centre's direction unless the diagonal neighbourhood is more decided.
static inline float rcd_disc(float central, float n0, float n1, float n2, float n3) {
  const float neighbourhood = 0.25f * (n0 + n1 + n2 + n3);
  return fabs(0.5f - central) < fabs(0.5f - neighbourhood) ? neighbourhood : central;
}

static inline float rcd_vh_disc(rcd_plane p, int x, int y) {
  return rcd_disc(rcd_vh_dir(p, x, y), rcd_vh_dir(p, x - 1, y - 1), rcd_vh_dir(p, x + 1, y - 1),
                  rcd_vh_dir(p, x - 1, y + 1), rcd_vh_dir(p, x + 1, y + 1));
}

// Gradient-weighted green estimate along one axis from the two neighbours at (x -+ dx, y -+ dy).
static inline float rcd_green_axis(rcd_plane p, int x, int y, int dx, int dy, float lpf_c) {
  const float c = rcd_at(p, x, y);
  const float m1 = rcd_at(p, x - dx, y - dy), p1 = rcd_at(p, x + dx, y + dy);
  const float m2 = rcd_at(p, x - 2 * dx, y - 2 * dy), p2 = rcd_at(p, x + 2 * dx, y + 2 * dy);
  const float m3 = rcd_at(p, x - 3 * dx, y - 3 * dy), p3 = rcd_at(p, x + 3 * dx, y + 3 * dy);
  const float m4 = rcd_at(p, x - 4 * dx, y - 4 * dy), p4 = rcd_at(p, x + 4 * dx, y + 4 * dy);
  const float grad_m = RCD_EPS + fabs(m1 - p1) + fabs(c - m2) + fabs(m1 - m3) + fabs(m2 - m4);
  const float grad_p = RCD_EPS + fabs(p1 - m1) + fabs(c - p2) + fabs(p1 - p3) + fabs(p2 - p4);
  const float lpf_m = rcd_lpf(p, x - 2 * dx, y - 2 * dy);
  const float lpf_p = rcd_lpf(p, x + 2 * dx, y + 2 * dy);
  const float est_m = m1 * (1.0f + (lpf_c - lpf_m) / (RCD_EPS + lpf_c + lpf_m));
  const float est_p = p1 * (1.0f + (lpf_c - lpf_p) / (RCD_EPS + lpf_c + lpf_p));
  return (grad_p * est_m + grad_m * est_p) / (grad_m + grad_p);
}

static inline float rcd_channel(float4 v, int c) { return c == 0 ? v.x : c == 1 ? v.y : v.z; }

static inline float4 rcd_with_channel(float4 v, int c, float value) {
  if (c == 0) {
    v.x = value;
  } else if (c == 1) {
    v.y = value;
  } else {
    v.z = value;
  }
  return v;
}

__kernel void rcd_green(__global const float* cfa, int width, int height, int stride, uint pattern,
                        __global float4* out, int out_stride) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const rcd_plane p = {cfa, width, height, stride};
  const int colour = raw_cfa_color(pattern, x, y);
  const float native = rcd_at(p, x, y);
  float4 rgb = rcd_with_channel((float4)(0.0f, 0.0f, 0.0f, 1.0f), colour, native);
  if (colour != 1) {
    const float lpf_c = rcd_lpf(p, x, y);
    const float v_est = rcd_green_axis(p, x, y, 0, 1, lpf_c);
    const float h_est = rcd_green_axis(p, x, y, 1, 0, lpf_c);
    const float disc = rcd_vh_disc(p, x, y);
    rgb.y = clamp(disc * h_est + (1.0f - disc) * v_est, 0.0f, 1.0f);
  }
  out[y * out_stride + x] = rgb;
}

__kernel void rcd_rb_at_rb(__global const float* cfa, int width, int height, int stride, uint pattern,
                           __global const float4* rgb, __global float4* out, int out_stride) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const int colour = raw_cfa_color(pattern, x, y);
  float4 centre = rgb[y * out_stride + x];
  if (colour != 1) {
    const rcd_plane p = {cfa, width, height, stride};
    const int c = 2 - colour;
#define RCD_RGB(dx, dy) raw_load4(rgb, x + (dx), y + (dy), width, height, out_stride)
    const float4 nw = RCD_RGB(-1, -1), ne = RCD_RGB(1, -1), sw = RCD_RGB(-1, 1), se = RCD_RGB(1, 1);
    const float g = centre.y;
    const float nw_grad = RCD_EPS + fabs(rcd_channel(nw, c) - rcd_channel(se, c)) +
                          fabs(rcd_channel(nw, c) - rcd_channel(RCD_RGB(-3, -3), c)) + fabs(g - RCD_RGB(-2, -2).y);
    const float ne_grad = RCD_EPS + fabs(rcd_channel(ne, c) - rcd_channel(sw, c)) +
                          fabs(rcd_channel(ne, c) - rcd_channel(RCD_RGB(3, -3), c)) + fabs(g - RCD_RGB(2, -2).y);
    const float sw_grad = RCD_EPS + fabs(rcd_channel(sw, c) - rcd_channel(ne, c)) +
                          fabs(rcd_channel(sw, c) - rcd_channel(RCD_RGB(-3, 3), c)) + fabs(g - RCD_RGB(-2, 2).y);
    const float se_grad = RCD_EPS + fabs(rcd_channel(se, c) - rcd_channel(nw, c)) +
                          fabs(rcd_channel(se, c) - rcd_channel(RCD_RGB(3, 3), c)) + fabs(g - RCD_RGB(2, 2).y);
#undef RCD_RGB
    const float nw_est = rcd_channel(nw, c) - nw.y;
    const float ne_est = rcd_channel(ne, c) - ne.y;
    const float sw_est = rcd_channel(sw, c) - sw.y;
    const float se_est = rcd_channel(se, c) - se.y;
    const float p_est = (nw_grad * se_est + se_grad * nw_est) / (nw_grad + se_grad);
    const float q_est = (ne_grad * sw_est + sw_grad * ne_est) / (ne_grad + sw_grad);
    const float disc = rcd_disc(rcd_pq_dir(p, x, y), rcd_pq_dir(p, x - 1, y - 1), rcd_pq_dir(p, x + 1, y - 1),
                                rcd_pq_dir(p, x - 1, y + 1), rcd_pq_dir(p, x + 1, y + 1));
    centre = rcd_with_channel(centre, c, clamp(g + (1.0f - disc) * p_est + disc * q_est, 0.0f, 1.0f));
  }
  out[y * out_stride + x] = centre;
}

__kernel void rcd_rb_at_g(__global const float* cfa, int width, int height, int stride, uint pattern,
                          __global const float4* rgb, __global float4* out, int out_stride) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  float4 centre = rgb[y * out_stride + x];
  if (raw_cfa_color(pattern, x, y) == 1) {
    const rcd_plane p = {cfa, width, height, stride};
    const float disc = rcd_vh_disc(p, x, y);
#define RCD_RGB(dx, dy) raw_load4(rgb, x + (dx), y + (dy), width, height, out_stride)
    const float4 n1 = RCD_RGB(0, -1), s1 = RCD_RGB(0, 1), w1 = RCD_RGB(-1, 0), e1 = RCD_RGB(1, 0);
    const float4 n3 = RCD_RGB(0, -3), s3 = RCD_RGB(0, 3), w3 = RCD_RGB(-3, 0), e3 = RCD_RGB(3, 0);
    const float g = centre.y;
    const float n_base = RCD_EPS + fabs(g - RCD_RGB(0, -2).y);
    const float s_base = RCD_EPS + fabs(g - RCD_RGB(0, 2).y);
    const float w_base = RCD_EPS + fabs(g - RCD_RGB(-2, 0).y);
    const float e_base = RCD_EPS + fabs(g - RCD_RGB(2, 0).y);
#undef RCD_RGB
    for (int c = 0; c <= 2; c += 2) {
      const float nc = rcd_channel(n1, c), sc = rcd_channel(s1, c), wc = rcd_channel(w1, c), ec = rcd_channel(e1, c);
      const float n_grad = n_base + fabs(nc - sc) + fabs(nc - rcd_channel(n3, c));
      const float s_grad = s_base + fabs(sc - nc) + fabs(sc - rcd_channel(s3, c));
      const float w_grad = w_base + fabs(wc - ec) + fabs(wc - rcd_channel(w3, c));
      const float e_grad = e_base + fabs(ec - wc) + fabs(ec - rcd_channel(e3, c));
      const float v_est = (n_grad * (sc - s1.y) + s_grad * (nc - n1.y)) / (n_grad + s_grad);
      const float h_est = (e_grad * (wc - w1.y) + w_grad * (ec - e1.y)) / (e_grad + w_grad);
      centre = rcd_with_channel(centre, c, clamp(g + (1.0f - disc) * v_est + disc * h_est, 0.0f, 1.0f));
    }
  }
  out[y * out_stride + x] = centre;
}
