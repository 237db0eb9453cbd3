// CUDA's built-in vector types with CUDA's sizes and alignments (no operators, as in CUDA), dim3 and
// the make_* constructors.
#pragma once

#include <cstdint>

// Two-component types are aligned to twice the size of T, for example float2 to 8 bytes.
#define VARNIX_GPU_HOST_VECTOR2(T, name, align) \
  struct alignas(align) name {                  \
    T x, y;                                     \
  };                                            \
  inline constexpr name make_##name(T x, T y) { return name{x, y}; }
// No alignas here, so alignment stays that of T; float3 is 12 bytes with 4-byte alignment.
#define VARNIX_GPU_HOST_VECTOR3(T, name) \
  struct name {                          \
    T x, y, z;                           \
  };                                     \
  inline constexpr name make_##name(T x, T y, T z) { return name{x, y, z}; }
// Four-component types are aligned to four times the size of T, for example float4 to 16 bytes.
#define VARNIX_GPU_HOST_VECTOR4(T, name, align) \
  struct alignas(align) name {                  \
    T x, y, z, w;                               \
  };                                            \
  inline constexpr name make_##name(T x, T y, T z, T w) { return name{x, y, z, w}; }

// signed char is used explicitly, so the members of char2 to char4 are signed whatever the
// platform's plain char is.
VARNIX_GPU_HOST_VECTOR2(signed char, char2, 2)
VARNIX_GPU_HOST_VECTOR3(signed char, char3)
VARNIX_GPU_HOST_VECTOR4(signed char, char4, 4)
VARNIX_GPU_HOST_VECTOR2(unsigned char, uchar2, 2)
VARNIX_GPU_HOST_VECTOR3(unsigned char, uchar3)
VARNIX_GPU_HOST_VECTOR4(unsigned char, uchar4, 4)
VARNIX_GPU_HOST_VECTOR2(short, short2, 4)
VARNIX_GPU_HOST_VECTOR3(short, short3)
VARNIX_GPU_HOST_VECTOR4(short, short4, 8)
VARNIX_GPU_HOST_VECTOR2(unsigned short, ushort2, 4)
VARNIX_GPU_HOST_VECTOR3(unsigned short, ushort3)
VARNIX_GPU_HOST_VECTOR4(unsigned short, ushort4, 8)
VARNIX_GPU_HOST_VECTOR2(int, int2, 8)
VARNIX_GPU_HOST_VECTOR3(int, int3)
VARNIX_GPU_HOST_VECTOR4(int, int4, 16)
VARNIX_GPU_HOST_VECTOR2(unsigned int, uint2, 8)
VARNIX_GPU_HOST_VECTOR3(unsigned int, uint3)
VARNIX_GPU_HOST_VECTOR4(unsigned int, uint4, 16)
VARNIX_GPU_HOST_VECTOR2(long long, longlong2, 16)
VARNIX_GPU_HOST_VECTOR2(unsigned long long, ulonglong2, 16)
VARNIX_GPU_HOST_VECTOR2(float, float2, 8)
VARNIX_GPU_HOST_VECTOR3(float, float3)
VARNIX_GPU_HOST_VECTOR4(float, float4, 16)
VARNIX_GPU_HOST_VECTOR2(double, double2, 16)
VARNIX_GPU_HOST_VECTOR3(double, double3)

#undef VARNIX_GPU_HOST_VECTOR2
#undef VARNIX_GPU_HOST_VECTOR3
#undef VARNIX_GPU_HOST_VECTOR4

static_assert(sizeof(float4) == 16 && alignof(float4) == 16);
// A change to a macro's alignment argument breaks the build here.
static_assert(sizeof(float3) == 12 && alignof(float3) == 4);
static_assert(sizeof(float2) == 8 && alignof(float2) == 8);
static_assert(sizeof(uchar4) == 4 && alignof(uchar4) == 4);

// Unset components default to 1, so dim3(64) describes 64×1×1.
struct dim3 {
  unsigned int x = 1, y = 1, z = 1;
  constexpr dim3() = default;
  // Not explicit, so an unsigned int converts implicitly: passing 64 where a dim3 is expected
  // gives 64×1×1.
  constexpr dim3(unsigned int vx, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  // Lets a dim3 be passed where a uint3 is expected, as block coordinates are.
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
