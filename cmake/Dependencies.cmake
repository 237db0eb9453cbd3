# Third-party packages, all from Debian (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(GTest REQUIRED)
if(VARNIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

if(NOT VARNIX_GPU_BACKEND STREQUAL "cuda")
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network)
  set(CMAKE_AUTOMOC OFF)
endif()

find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS context)

# Find modules of our own, shared with the installed package.
list(APPEND CMAKE_MODULE_PATH ${CMAKE_SOURCE_DIR}/cmake/modules)
find_package(OpenCVCore REQUIRED)
# Image files, for the demonstration programs only.
find_library(OPENCV_IMGCODECS_LIBRARY opencv_imgcodecs REQUIRED)
add_library(varnix_opencv_imgcodecs INTERFACE)
target_link_libraries(varnix_opencv_imgcodecs INTERFACE varnix_opencv_core ${OPENCV_IMGCODECS_LIBRARY})
# Resampling (remap) for the raw sample fixtures.
find_library(OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
add_library(varnix_opencv_imgproc INTERFACE)
target_link_libraries(varnix_opencv_imgproc INTERFACE varnix_opencv_core ${OPENCV_IMGPROC_LIBRARY})

# LibRaw reads camera raw files for varnix-develop; Debian ships no CMake configuration for it.
find_path(LIBRAW_INCLUDE_DIR libraw/libraw.h REQUIRED)
find_library(LIBRAW_LIBRARY raw REQUIRED)
add_library(varnix_libraw INTERFACE)
target_include_directories(varnix_libraw SYSTEM INTERFACE ${LIBRAW_INCLUDE_DIR})
target_link_libraries(varnix_libraw INTERFACE ${LIBRAW_LIBRARY})

# lensfun's pkg-config file drags in glib; the library itself needs nothing of it at our boundary.
find_path(LENSFUN_INCLUDE_DIR lensfun.h PATH_SUFFIXES lensfun REQUIRED)
find_library(LENSFUN_LIBRARY lensfun REQUIRED)
find_path(GLIB_INCLUDE_DIR glib.h PATH_SUFFIXES glib-2.0)
find_path(GLIBCONFIG_INCLUDE_DIR glibconfig.h PATHS /usr/lib/x86_64-linux-gnu/glib-2.0/include)
add_library(varnix_lensfun INTERFACE)
target_include_directories(varnix_lensfun SYSTEM INTERFACE ${LENSFUN_INCLUDE_DIR})
if(GLIB_INCLUDE_DIR AND GLIBCONFIG_INCLUDE_DIR)
  target_include_directories(varnix_lensfun SYSTEM INTERFACE ${GLIB_INCLUDE_DIR} ${GLIBCONFIG_INCLUDE_DIR})
endif()
target_link_libraries(varnix_lensfun INTERFACE ${LENSFUN_LIBRARY})
set(VARNIX_LENSFUN_DB_DIR /usr/share/lensfun/version_1)

# What varnix-develop's pictures carry beside the pixels: EXIF through exiv2, the sRGB profile from
# lcms2; libpng and libjpeg(-turbo) write the files that hold them.
find_path(EXIV2_INCLUDE_DIR exiv2/exiv2.hpp REQUIRED)
find_library(EXIV2_LIBRARY exiv2 REQUIRED)
add_library(varnix_exiv2 INTERFACE)
target_include_directories(varnix_exiv2 SYSTEM INTERFACE ${EXIV2_INCLUDE_DIR})
target_link_libraries(varnix_exiv2 INTERFACE ${EXIV2_LIBRARY})
find_path(LCMS2_INCLUDE_DIR lcms2.h REQUIRED)
find_library(LCMS2_LIBRARY lcms2 REQUIRED)
add_library(varnix_lcms2 INTERFACE)
target_include_directories(varnix_lcms2 SYSTEM INTERFACE ${LCMS2_INCLUDE_DIR})
target_link_libraries(varnix_lcms2 INTERFACE ${LCMS2_LIBRARY})
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)

find_path(UTFCPP_INCLUDE_DIR utf8.h PATH_SUFFIXES utf8cpp REQUIRED)
add_library(varnix_utfcpp INTERFACE)
target_include_directories(varnix_utfcpp SYSTEM INTERFACE ${UTFCPP_INCLUDE_DIR})

# OpenCL with the API version of the whole system; installed as varnix::OpenCL.
find_package(OpenCL REQUIRED)
add_library(varnix_opencl INTERFACE)
set_target_properties(varnix_opencl PROPERTIES EXPORT_NAME OpenCL)
target_compile_definitions(varnix_opencl INTERFACE CL_TARGET_OPENCL_VERSION=120)
target_link_libraries(varnix_opencl INTERFACE OpenCL::OpenCL)

# Python virtualenv with numpy and safetensors for fixtures and cross-checks, and the CUTLASS headers.
set(VARNIX_PYTHON ${CMAKE_SOURCE_DIR}/.venv/bin/python CACHE FILEPATH "Python of the project's virtualenv")
if(VARNIX_GPU_BACKEND STREQUAL "cuda")
  file(GLOB VARNIX_CUTLASS_INCLUDE_DIR LIST_DIRECTORIES true
       ${CMAKE_SOURCE_DIR}/.venv/lib/python3*/site-packages/cutlass_library/source/include)
  if(NOT VARNIX_CUTLASS_INCLUDE_DIR)
    message(FATAL_ERROR "CUTLASS headers not found: run scripts/install-deps.sh")
  endif()
endif()
