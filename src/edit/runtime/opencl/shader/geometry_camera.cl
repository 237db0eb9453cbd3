// Camera stage of the edit graph on RGBA float4 images (rows `*_stride` pixels apart); launches may extend past
// the output size.
//   dag_geometry_orient:   out (out_width x out_height) = the crop at (crop_x, crop_y) of `in` shown in EXIF
//                          orientation 1..8 (other values act as 1); the crop is out_width x out_height for
//                          orientations 1-4 and transposed for 5-8; pixels falling outside `in` are transparent
//                          black.
//   dag_camera_to_working: out = linear AP1 from white-balanced camera RGB: rgb / neutral, then the forward
//                          matrix (camera to XYZ D50) interpolated between matrices[0..8] at cct1 and
//                          matrices[9..17] at cct2 for `cct`, then Bradford to AP1; with `compress` set, ACES
//                          reference gamut compression follows. Alpha is kept; in and out may be the same buffer.

__kernel void dag_geometry_orient(__global const float4* in, int in_width, int in_height, int in_stride,
                                  __global float4* out, int out_width, int out_height, int out_stride, int crop_x,
                                  int crop_y, int orientation) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= out_width || y >= out_height) {
    return;
  }
  const int w = out_width, h = out_height;
  int sx = x, sy = y;
  switch (orientation) {
    case 2: sx = w - 1 - x; sy = y; break;
    case 3: sx = w - 1 - x; sy = h - 1 - y; break;
    case 4: sx = x; sy = h - 1 - y; break;
    case 5: sx = y; sy = x; break;
    case 6: sx = y; sy = w - 1 - x; break;
    case 7: sx = h - 1 - y; sy = w - 1 - x; break;
    case 8: sx = h - 1 - y; sy = x; break;
    default: break;
  }
  sx += crop_x;
  sy += crop_y;
  const bool inside = sx >= 0 && sy >= 0 && sx < in_width && sy < in_height;
  out[y * out_stride + x] = inside ? in[sy * in_stride + sx] : (float4)(0.0f);
}

__kernel void dag_camera_to_working(__global const float4* in, __global float4* out, int width, int height,
                                    int stride, float4 neutral, __global const float* matrices, float cct,
                                    float cct1, float cct2, int compress) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 p = in[y * stride + x];
  const float3 balanced = p.xyz / neutral.xyz;
  const float weight = dng_illuminant_weight(cct, cct1, cct2);
  float3 ap1 = dng_xyz_d50_to_ap1(dng_mat3_apply_mix(matrices, matrices + 9, weight, balanced));
  if (compress) {
    ap1 = aces_rgc_compress(ap1);
  }
  out[y * stride + x] = (float4)(ap1, p.w);
}
