# Installs the build tree into an empty PREFIX, so nothing of an earlier install (a header that has
# become internal since) can stand in for what the install carries now.
# cmake -DBUILD_DIR=<build tree> -DPREFIX=<dir> -DCONFIG=<config> -P install_fresh.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --config "${CONFIG}"
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
