# The Windows build: cross-compiled with mingw-w64 (cmake/toolchains/mingw-w64.cmake), its tests run
# under Wine. Debian has mingw-w64 builds of none of Qt, OpenCV, lensfun, LibRaw, OpenCL or
# Boost.Context, so only the subsystems that need none of them are built (VARNIX_WINDOWS_SUBSYSTEMS).
find_package(Threads REQUIRED)

# Win32 system libraries beyond those every program links, as targets: the build links only targets.
foreach(library shell32 ole32)
  add_library(Win32::${library} INTERFACE IMPORTED)
  set_target_properties(Win32::${library} PROPERTIES IMPORTED_LIBNAME ${library})
endforeach()

# GoogleTest from Debian's source package, compiled by the cross compiler as part of this build.
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with the project" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Header-only libraries from Debian. Their headers are plain C++, but /usr/include as a whole belongs to
# glibc and must stay out of a Windows build, so each gets an include folder of its own.
find_path(UTFCPP_INCLUDE_DIR utf8.h PATHS /usr/include/utf8cpp NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(varnix_utfcpp INTERFACE)
target_include_directories(varnix_utfcpp SYSTEM INTERFACE ${UTFCPP_INCLUDE_DIR})
set(VARNIX_WINDOWS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${VARNIX_WINDOWS_INCLUDE_DIR})
file(CREATE_LINK /usr/include/nlohmann ${VARNIX_WINDOWS_INCLUDE_DIR}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${VARNIX_WINDOWS_INCLUDE_DIR}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${VARNIX_WINDOWS_INCLUDE_DIR})

# The compiler's runtime DLLs lie beside the programs, as an installation on Windows carries them.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know ${dll}")
  endif()
  file(COPY ${dll_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()

# Test programs run under Wine, in a prefix of this build tree, so every build is self-contained,
# through the script wine-run of the build tree (the cross-compiling emulator). Mono and Gecko are
# not wanted, so Wine does not offer to install them, and a crash (a death test's) does not start
# Wine's debugger, which takes seconds to print a backtrace. The prefix is made at the first
# configure (about 20 s): tests running side by side would otherwise race to create it.
find_program(VARNIX_WINE64 wine64 PATHS /usr/lib/wine REQUIRED)
find_program(VARNIX_WINESERVER wineserver PATHS /usr/lib/wine REQUIRED)
set(VARNIX_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
set(VARNIX_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
file(CONFIGURE OUTPUT ${VARNIX_WINE_RUN} @ONLY CONTENT [[#!/bin/sh
# Runs a program of this Windows build under Wine, in the build's own prefix.
export WINEPREFIX='@VARNIX_WINEPREFIX@' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml,winedbg.exe='
exec '@VARNIX_WINE64@' "$@"
]])
file(CHMOD ${VARNIX_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
if(NOT EXISTS ${VARNIX_WINEPREFIX}/system.reg)
  message(STATUS "Creating the Wine prefix ${VARNIX_WINEPREFIX}")
  execute_process(COMMAND ${VARNIX_WINE_RUN} wineboot --init OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE wineboot_status)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${VARNIX_WINEPREFIX} ${VARNIX_WINESERVER} --wait)
  if(NOT wineboot_status EQUAL 0 OR NOT EXISTS ${VARNIX_WINEPREFIX}/system.reg)
    message(FATAL_ERROR "wineboot could not create ${VARNIX_WINEPREFIX} (status ${wineboot_status})")
  endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNIX_WINE_RUN})
