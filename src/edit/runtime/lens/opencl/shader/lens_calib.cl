// Lens correction of RGBA float images (four floats per pixel, rows `pitch` pixels apart); the
// mathematics and the record come from lens_calib_math.h, which the program puts before this file.
// edit_geometry_lens_vignetting_rgba32f(image, pitch, params): in place, gain 1 / (1 + k1 r^2 + k2 r^4
//   + k3 r^6) on red, green and blue; alpha kept.
// edit_geometry_lens_warp_rgba32f(src, src_pitch, dst, dst_pitch, params): every destination pixel
//   resampled from the source (of the destination's size) where scale, projection change, distortion and
//   lateral chromatic aberration place it; the circle crop clears alpha outside the inscribed circle.
// Both take the 268-byte LensCalibGpuParams record by value and run one work-item per pixel over a 2-D
// range of the image's size: bounds, coverage and edge clamping come from the image, never from the
// record's width and height, so a record bound to another size cannot leave pixels out or read past
// the buffer.

__kernel void edit_geometry_lens_vignetting_rgba32f(__global float4* image, int pitch, LensCalibGpuParams params) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  const float gain = LensVignettingGain((float)x, (float)y, &params);
  __global float4* px = image + (size_t)y * (size_t)pitch + (size_t)x;
  const float4 value = *px;
  *px = (float4)(value.xyz * gain, value.w);
}

__kernel void edit_geometry_lens_warp_rgba32f(__global const float4* src, int src_pitch, __global float4* dst,
                                              int dst_pitch, LensCalibGpuParams params) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  const LensRgba out = LensWarpPixel((__global const float*)src, 4 * src_pitch, (int)get_global_size(0),
                                     (int)get_global_size(1), x, y, &params);
  dst[(size_t)y * (size_t)dst_pitch + (size_t)x] = (float4)(out.r, out.g, out.b, out.a);
}
