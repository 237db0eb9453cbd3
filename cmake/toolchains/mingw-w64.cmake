# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model: std::thread and
# std::mutex over winpthreads). scripts/install-deps.sh installs the compilers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VARNIX_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VARNIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNIX_MINGW_TRIPLET}-windres)

# Libraries and headers only from the mingw-w64 sysroot; programs (Python, the emulator) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VARNIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
