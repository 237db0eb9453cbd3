# OpenCV's core library, which Debian ships without a CMake package configuration. Used by the build
# and by the installed varnix package alike. Defines the imported target varnix_opencv_core.
find_path(OpenCVCore_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(OpenCVCore_LIBRARY opencv_core)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCVCore REQUIRED_VARS OpenCVCore_LIBRARY OpenCVCore_INCLUDE_DIR)
if(OpenCVCore_FOUND AND NOT TARGET varnix_opencv_core)
  add_library(varnix_opencv_core UNKNOWN IMPORTED)
  set_target_properties(varnix_opencv_core PROPERTIES
    IMPORTED_LOCATION ${OpenCVCore_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${OpenCVCore_INCLUDE_DIR})
endif()
