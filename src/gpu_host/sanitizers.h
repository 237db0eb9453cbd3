// VARNIX_GPU_HOST_ASAN and VARNIX_GPU_HOST_TSAN are defined when AddressSanitizer or ThreadSanitizer
// instruments the build (GCC or Clang).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VARNIX_GPU_HOST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VARNIX_GPU_HOST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNIX_GPU_HOST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VARNIX_GPU_HOST_TSAN 1
#endif
#endif

#if defined(VARNIX_GPU_HOST_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(VARNIX_GPU_HOST_TSAN)
#include <sanitizer/tsan_interface.h>
#endif
