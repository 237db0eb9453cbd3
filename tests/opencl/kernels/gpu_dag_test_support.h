// Helpers for the edit-graph kernel tests: each program built once per test binary, and the common launch of an
// RGBA kernel whose arguments start with (in, out, width, height, stride).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opencl/kernels/cl_test_fixture.h"
#include "opencl/kernels/colour_reference.h"
#include "opencl/kernels/rgba_test_image.h"

namespace varnix::test {

inline ClTestProgram& DagProgram(const std::string& name) {
  ClTestDevice::Instance();  // outlives the programs below
  static std::map<std::string, std::unique_ptr<ClTestProgram>> programs;
  auto& slot = programs[name];
  if (!slot) slot = std::make_unique<ClTestProgram>(RegisteredProgram{name});
  return *slot;
}

template <typename... Args>
std::vector<cl_float4> RunRgbaKernel(const std::string& program, const std::string& kernel, const RgbaImage& in,
                                     const Args&... extra) {
  ClTestBuffer input(in.pixels);
  ClTestBuffer output(in.pixels.size() * sizeof(cl_float4));
  cl_kernel k = DagProgram(program).Kernel(kernel);
  SetKernelArgs(k, input, output, in.width, in.height, in.stride, extra...);
  RunKernel2D(k, in.width, in.height);
  return output.Read<cl_float4>();
}

inline Vec3 Rgb(const cl_float4& p) { return {p.s[0], p.s[1], p.s[2]}; }
inline cl_float4 Rgba(const Vec3& v, float alpha) {
  return {{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]), alpha}};
}

}  // namespace varnix::test
