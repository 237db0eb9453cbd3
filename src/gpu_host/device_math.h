// CUDA's math intrinsics and integer bit functions on the CPU. The fast approximate forms (__logf,
// __log2f, __expf, ...) are computed exactly here; GPU results differ by a few ulp, so results are
// compared with tolerances. Denormals are flushed to zero by the worker's floating-point mode while
// kernels run.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

// __builtin_fmaf rounds once, as a fused multiply-add does, whereas a*b+c written out rounds
// twice.
inline float __fmaf_rn(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
inline double __fma_rn(double a, double b, double c) { return __builtin_fma(a, b, c); }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return std::sqrt(a); }
inline float __frsqrt_rn(float a) { return 1.0f / std::sqrt(a); }
inline float rsqrtf(float a) { return 1.0f / std::sqrt(a); }
inline double rsqrt(double a) { return 1.0 / std::sqrt(a); }
inline float __fdividef(float a, float b) { return a / b; }
inline float fdividef(float a, float b) { return a / b; }
// Clamps to [0, 1], e.g. 1.5 gives 1 and -0.2 gives 0.
inline float __saturatef(float a) { return a >= 1.0f ? 1.0f : (a > 0.0f ? a : 0.0f); }  // NaN gives 0

// Each fast form calls the exact library function; __exp10f goes through pow with base 10.
inline float __expf(float a) { return std::exp(a); }
inline float __exp10f(float a) { return std::pow(10.0f, a); }
inline float __logf(float a) { return std::log(a); }
inline float __log2f(float a) { return std::log2(a); }
inline float __log10f(float a) { return std::log10(a); }
inline float __powf(float a, float b) { return std::pow(a, b); }
inline float __sinf(float a) { return std::sin(a); }
inline float __cosf(float a) { return std::cos(a); }
inline float __tanf(float a) { return std::tan(a); }
inline void __sincosf(float a, float* s, float* c) {
  *s = std::sin(a);
  *c = std::cos(a);
}

inline int __float2int_rn(float a) { return static_cast<int>(std::nearbyint(a)); }
inline int __float2int_rz(float a) { return static_cast<int>(a); }
inline int __float2int_rd(float a) { return static_cast<int>(std::floor(a)); }
inline int __float2int_ru(float a) { return static_cast<int>(std::ceil(a)); }
inline unsigned int __float2uint_rn(float a) { return static_cast<unsigned int>(std::nearbyint(a)); }
inline float __int2float_rn(int a) { return static_cast<float>(a); }
inline float __uint2float_rn(unsigned int a) { return static_cast<float>(a); }
// bit_cast copies the bit pattern without numeric conversion, e.g. 1.0f gives 0x3f800000.
inline int __float_as_int(float a) { return std::bit_cast<int>(a); }
inline unsigned int __float_as_uint(float a) { return std::bit_cast<unsigned int>(a); }
inline float __int_as_float(int a) { return std::bit_cast<float>(a); }
inline float __uint_as_float(unsigned int a) { return std::bit_cast<float>(a); }
inline long long __double_as_longlong(double a) { return std::bit_cast<long long>(a); }
inline double __longlong_as_double(long long a) { return std::bit_cast<double>(a); }

inline int __popc(unsigned int a) { return std::popcount(a); }
inline int __popcll(unsigned long long a) { return std::popcount(a); }
// Counts over the 32-bit pattern, so a negative input gives 0 and 0 gives 32.
inline int __clz(int a) { return std::countl_zero(static_cast<unsigned int>(a)); }
inline int __clzll(long long a) { return std::countl_zero(static_cast<unsigned long long>(a)); }
// Position of the lowest set bit counted from 1, e.g. 12 (binary 1100) gives 3; 0 is handled apart
// because countr_zero would give 32.
inline int __ffs(int a) { return a == 0 ? 0 : std::countr_zero(static_cast<unsigned int>(a)) + 1; }
inline int __ffsll(long long a) { return a == 0 ? 0 : std::countr_zero(static_cast<unsigned long long>(a)) + 1; }
// Moves bit i to bit 31 - i one at a time, e.g. 1 gives 0x80000000.
inline unsigned int __brev(unsigned int a) {
  unsigned int r = 0;
  for (int i = 0; i < 32; ++i) r |= ((a >> i) & 1u) << (31 - i);
  return r;
}
// High 32 bits of the full 64-bit product, e.g. 0x80000000 * 4 = 0x200000000 gives 2.
inline unsigned int __umulhi(unsigned int a, unsigned int b) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline int __mulhi(int a, int b) { return static_cast<int>((static_cast<long long>(a) * b) >> 32); }
// unsigned __int128, a GCC and Clang extension, holds the full 128-bit product.
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
// Shifting left then arithmetically right by 8 keeps the low 24 bits sign-extended, e.g.
// 0x00ffffff becomes -1.
inline int __mul24(int a, int b) { return (a << 8 >> 8) * (b << 8 >> 8); }
// Only the low 24 bits of each operand count; the product wraps modulo 2^32.
inline unsigned int __umul24(unsigned int a, unsigned int b) { return (a & 0xffffffu) * (b & 0xffffffu); }

// CUDA's global min and max overloads.
#define VARNIX_GPU_HOST_MINMAX(T)                  \
  inline T min(T a, T b) { return b < a ? b : a; } \
  inline T max(T a, T b) { return a < b ? b : a; }
// One overload per integer type lets mixed CUDA code pick an exact match; on equal arguments both
// return the first one.
VARNIX_GPU_HOST_MINMAX(int)
VARNIX_GPU_HOST_MINMAX(unsigned int)
VARNIX_GPU_HOST_MINMAX(long long)
VARNIX_GPU_HOST_MINMAX(unsigned long long)
#undef VARNIX_GPU_HOST_MINMAX
inline float min(float a, float b) { return std::fmin(a, b); }
// std::fmin and std::fmax return the other operand when one is NaN, e.g. max(NaN, 2.0f) gives
// 2.0f.
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
