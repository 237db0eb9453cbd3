// Which pixel of a CFA image stands in for a coordinate beyond its edge, one axis at a time. Shared by
// the CUDA tile packing (both backends), the OpenCL program "raw_faldera_structural" (this file comes
// before faldera_structural.cl) and host code, so that every path mirrors alike. Written in the subset
// OpenCL C and C++ both accept.
//
// Reflect101 mirrors about the edge pixels without repeating them (-1 -> 1, n -> n - 2), as OpenCV's
// BORDER_REFLECT_101. That keeps the filter phase for a period of 2 (Bayer), not for 6 (X-Trans): row -1
// reads row 1, of another colour. MirrorInPhase therefore takes, of the pixels in v's phase, the one
// nearest v's Reflect101 pixel, so a mirrored mosaic keeps its filter pattern; for a period of 2 it is
// Reflect101 itself.
#ifndef VARNIX_CFA_MIRROR_H
#define VARNIX_CFA_MIRROR_H

#ifdef __OPENCL_VERSION__
#define CFA_MIRROR_FN static inline
typedef long cfa_coord;
#else
#include <cstdint>

#include "include/gpu/cuda_portability.h"
#define CFA_MIRROR_FN __host__ __device__ inline
namespace varnix::detail {
typedef int64_t cfa_coord;
#endif

// Any v (64-bit, so an origin plus an offset cannot overflow): the image is periodic with period
// 2n - 2 beyond its edges. 0 for n < 2.
CFA_MIRROR_FN int Reflect101(cfa_coord v, int n) {
  if (n < 2) return 0;
  if (v >= 0 && v < n) return (int)v;
  const cfa_coord period = 2 * (cfa_coord)n - 2;
  cfa_coord m = v % period;
  if (m < 0) m += period;
  return (int)(m < n ? m : period - m);
}

// A pixel p with p = v modulo `period`, the nearest one to Reflect101(v, n) (the one after it on a
// tie); v itself inside the axis. An axis shorter than the period may lack v's phase: Reflect101 then.
CFA_MIRROR_FN int MirrorInPhase(cfa_coord v, int n, int period) {
  const int mirror = Reflect101(v, n);
  if ((v >= 0 && v < n) || period < 2 || n < period) return mirror;
  cfa_coord shift = (v - mirror) % period;
  if (shift < 0) shift += period;
  const int ahead = mirror + (int)shift;  // the first in phase at or after the mirror pixel
  const int behind = ahead - period;
  if (behind < 0 || (ahead < n && ahead - mirror <= mirror - behind)) return ahead;
  return behind;
}

#ifndef __OPENCL_VERSION__
}  // namespace varnix::detail
#endif

#undef CFA_MIRROR_FN

#endif  // VARNIX_CFA_MIRROR_H
