// Plain C++ statement of the lens-correction rules, written from the rules themselves (not from the
// kernels) so the OpenCL kernels can be checked against it pixel by pixel.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "edit/runtime/lens/lens_calib_gpu_params.h"

namespace varnix::test {

// The sources of the program "edit_geometry_lens_calib" in the program table's order.
inline std::vector<std::string> LensCalibProgramSources() {
  return {"include/edit/runtime/lens_calib_math.h", "edit/runtime/lens/opencl/shader/lens_calib.cl"};
}

using Rgba = std::array<float, 4>;

struct RgbaImage {
  int width = 0;
  int height = 0;
  int pitch = 0;  // pixels per row
  std::vector<Rgba> pixels;

  Rgba& at(int x, int y) { return pixels[static_cast<size_t>(y) * pitch + x]; }
  const Rgba& at(int x, int y) const { return pixels[static_cast<size_t>(y) * pitch + x]; }
};

struct SourcePositions {
  double red[2];
  double green[2];
  double blue[2];
};

// Vignetting pass in place.
void ReferenceVignetting(RgbaImage& image, const LensCalibGpuParams& params);

// Where the warp samples the source for destination pixel (x, y), in source pixels.
SourcePositions ReferenceWarpPositions(int x, int y, const LensCalibGpuParams& params);

// How far (in pixels) output pixel (x, y) samples outside the source frame in any colour: left of
// column 0 or right of column width - 1 (rows likewise), where coverage falls below 1; at most 0 inside.
double ReferenceOvershootAt(int x, int y, const LensCalibGpuParams& params);

// The largest of these over every pixel of the output frame's border: at most 0 when every border is
// hidden.
double ReferenceBorderOvershoot(const LensCalibGpuParams& params);

// Lanczos-3 sample with border coverage and ringing clamp at source pixel position (px, py).
Rgba ReferenceLanczos3Sample(const RgbaImage& source, double px, double py);

// Largest difference, over the colour channels, between a warped image (value(x, y, c)) and Lanczos-3
// samples of `source` at lensfun's per-channel coordinates (6 floats per pixel: red, green, blue x/y).
// Positions within 1.5 pixels of the border are skipped: there coverage falls by a whole value per pixel,
// so a tenth of a pixel in position is a tenth in value and says nothing about the warp.
double LargestDifferenceToLensfunSampling(const RgbaImage& source, const std::vector<float>& lensfun_coords,
                                          const std::function<float(int x, int y, int c)>& value);

// The warp pass: a new image of the source's size.
RgbaImage ReferenceWarp(const RgbaImage& source, const LensCalibGpuParams& params);

}  // namespace varnix::test
