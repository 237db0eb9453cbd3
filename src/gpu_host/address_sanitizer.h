// VARNIX_GPU_HOST_ASAN is defined when AddressSanitizer instruments the build (GCC or Clang).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VARNIX_GPU_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNIX_GPU_HOST_ASAN 1
#endif
#endif

#if defined(VARNIX_GPU_HOST_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
