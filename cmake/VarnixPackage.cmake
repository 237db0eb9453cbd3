# The installed CMake package: find_package(varnix) gives the varnix:: libraries, the shared GPU
# headers (varnix::GpuRuntime) and varnix::OpenCL, with their dependencies found on the way.
include(CMakePackageConfigHelpers)
varnix_install_target(varnix_opencl)
install(EXPORT varnixTargets NAMESPACE varnix:: DESTINATION ${VARNIX_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/varnixConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/varnixConfig.cmake INSTALL_DESTINATION ${VARNIX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/varnixConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/varnixConfig.cmake ${CMAKE_BINARY_DIR}/package/varnixConfigVersion.cmake
  ${CMAKE_SOURCE_DIR}/cmake/modules/FindOpenCVCore.cmake DESTINATION ${VARNIX_INSTALL_CMAKEDIR})
