# Target helpers shared by every subsystem: libraries with export macros and public headers, programs,
# .cu sources for either backend, tests, benchmarks and fuzzers; and what of them the install carries.
include(GNUInstallDirs)
include(GenerateExportHeader)

set(VARNIX_EXPORT_DIR ${CMAKE_BINARY_DIR}/exports)
# Public headers keep their path below src/ ("log/log.h") under include/varnix.
set(VARNIX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/varnix)
set(VARNIX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/varnix)
# Installed programs find the libraries relative to themselves, so the tree can be moved.
file(RELATIVE_PATH varnix_lib_from_bin /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN/${varnix_lib_from_bin};$ORIGIN")

function(varnix_project_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Werror>
    # GCC 12 at -O3 reports string concatenation inside libstdc++ as overlapping copies (GCC bug 105329).
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-error=restrict>
    # Clang reports the `#pragma unroll` of kernels whose trip count it cannot see (a hint for nvcc).
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wno-pass-failed>
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wextra,-Werror>)
endfunction()

# Adds the target to the installed package as varnix::<export name> (the target's name unless its
# EXPORT_NAME says otherwise); a library's HEADERS file set goes below include/varnix.
function(varnix_install_target target)
  install(TARGETS ${target} EXPORT varnixTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    FILE_SET HEADERS DESTINATION ${VARNIX_INSTALL_INCLUDEDIR})
endfunction()

# .cu files are compiled by nvcc in the cuda backend. In the host backend the C++ compiler builds a
# copy in which each `extern __shared__` array names the host runtime's dynamic shared memory
# (cmake/host_cu_rewrite.py; line numbers and file names stay those of the .cu file).
function(varnix_cuda_sources target)
  if(VARNIX_GPU_BACKEND STREQUAL "cuda")
    target_sources(${target} PRIVATE ${ARGN})
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CUDA)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr>)
    return()
  endif()
  foreach(source IN LISTS ARGN)
    get_filename_component(absolute ${source} ABSOLUTE)
    get_filename_component(directory ${absolute} DIRECTORY)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${absolute})
    set(generated ${CMAKE_BINARY_DIR}/host_cu/${target}/${relative}.cpp)
    add_custom_command(OUTPUT ${generated}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/host_cu_rewrite.py ${absolute} ${generated}
      DEPENDS ${absolute} ${CMAKE_SOURCE_DIR}/cmake/host_cu_rewrite.py
      COMMENT "Preparing ${relative} for the host backend")
    target_sources(${target} PRIVATE ${generated})
    # Quoted includes of the .cu file are found beside it.
    set_source_files_properties(${generated} TARGET_DIRECTORY ${target} PROPERTIES INCLUDE_DIRECTORIES ${directory})
  endforeach()
endfunction()

# varnix_library(<Name> EXPORT <BASE> PUBLIC_HEADERS ... [SOURCES ...] [CUDA_SOURCES ...] [PUBLIC ...]
#                [PRIVATE ...])
# A shared library of the product, installed as varnix::<Name>. Its export macro is <BASE>_EXPORT from
# <name lowercase>_export.h. PUBLIC_HEADERS (relative to the library's folder, or absolute) are what
# users may include: the installed tree carries only those, below include/varnix at their path below
# src/; the library's own sources see the whole of src/.
# varnix_library(<Name> EXPORT <BASE> TEST_SUPPORT ...) is a library of the tests: not installed, no
# public header list, and its users see src/.
function(varnix_library name)
  cmake_parse_arguments(ARG "TEST_SUPPORT" "EXPORT" "SOURCES;CUDA_SOURCES;PUBLIC_HEADERS;PUBLIC;PRIVATE" ${ARGN})
  if(NOT ARG_TEST_SUPPORT AND NOT ARG_PUBLIC_HEADERS)
    message(FATAL_ERROR "varnix_library(${name}): list the headers users include under PUBLIC_HEADERS")
  endif()
  add_library(${name} SHARED ${ARG_SOURCES})
  add_library(varnix::${name} ALIAS ${name})
  if(ARG_CUDA_SOURCES)
    varnix_cuda_sources(${name} ${ARG_CUDA_SOURCES})
  endif()
  string(TOLOWER ${name} lower)
  set(export_header ${VARNIX_EXPORT_DIR}/${lower}_export.h)
  generate_export_header(${name} BASE_NAME ${ARG_EXPORT} EXPORT_FILE_NAME ${export_header})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  varnix_project_warnings(${name})
  if(ARG_TEST_SUPPORT)
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${VARNIX_EXPORT_DIR})
    return()
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR}/src ${VARNIX_EXPORT_DIR}
                 FILES ${ARG_PUBLIC_HEADERS} ${export_header})
  varnix_install_target(${name})
endfunction()

# varnix_program(<name> SOURCES ... [LIBS ...]): a console program of the product, installed to bin/.
function(varnix_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  varnix_project_warnings(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# The per-test entries print their filed result with cat: starting it costs a fraction of cmake -E cat.
find_program(VARNIX_CAT cat REQUIRED)

# Common environment of every test: sanitizer settings and a private OpenCL setup on PoCL. PoCL
# unloads the kernel libraries it opened; the sanitizer's record of their dynamic TLS then points at
# freed memory and the leak check at exit crashes on it, so dynamic TLS is not tracked (static TLS,
# where our libraries keep theirs, still is).
set(VARNIX_TEST_ENVIRONMENT
  "ASAN_OPTIONS=intercept_tls_get_addr=0"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp"
  "POCL_CACHE_DIR=${CMAKE_BINARY_DIR}/pocl-cache"
  "VARNIX_OPENCL_DEVICE=pthread"
  "VARNIX_PYTHON=${VARNIX_PYTHON}"
  "VARNIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")

# varnix_test(<name> SOURCES ... [LIBS ...] [CUDA_SOURCES ...] [ENVIRONMENT ...] [TIMEOUT s])
# A GoogleTest program. ctest runs it once as entry <name> (with the common environment, ENVIRONMENT and
# a TIMEOUT, default 900 s, three times as long under ThreadSanitizer) and lists each of its tests as
# "<name>.<Suite>.<Test>", which passes or fails with that test (cmake/gtest_run_program.cmake,
# cmake/gtest_entries.cmake). One process per program keeps the per-process start (sanitizers, OpenCL
# device, program builds) from being paid per test. In the cuda backend the program is only compiled and
# linked.
function(varnix_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;CUDA_SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_CUDA_SOURCES)
    varnix_cuda_sources(${name} ${ARG_CUDA_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  varnix_project_warnings(${name})
  if(VARNIX_GPU_BACKEND STREQUAL "cuda")
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  # The programs that develop whole frames run several times longer under ThreadSanitizer than under
  # AddressSanitizer.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  set(results ${CMAKE_CURRENT_BINARY_DIR}/${name}.results)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DRESULTS=${results}
                                "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                                -P ${CMAKE_SOURCE_DIR}/cmake/gtest_run_program.cmake)
  set_tests_properties(${name} PROPERTIES
    FIXTURES_SETUP ${name}
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "${VARNIX_TEST_ENVIRONMENT};${ARG_ENVIRONMENT}")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.entries.cmake CONTENT "\
set(NAME ${name})
set(PROGRAM \"$<TARGET_FILE:${name}>\")
set(EMULATOR \"${CMAKE_CROSSCOMPILING_EMULATOR}\")
set(RESULTS \"${results}\")
set(LIST_FILE \"${CMAKE_CURRENT_BINARY_DIR}/${name}.tests.txt\")
set(CAT \"${VARNIX_CAT}\")
include(\"${CMAKE_SOURCE_DIR}/cmake/gtest_entries.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.entries.cmake)
endfunction()

# varnix_bench(<name> SOURCES ... [LIBS ...] [CUDA_SOURCES ...]): a Google Benchmark program.
function(varnix_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;CUDA_SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_CUDA_SOURCES)
    varnix_cuda_sources(${name} ${ARG_CUDA_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  varnix_project_warnings(${name})
endfunction()

# varnix_fuzzer(<name> SOURCES ... [LIBS ...] [CORPUS dir])
# With VARNIX_FUZZ (clang) a libFuzzer program; otherwise the same entry point behind a replay driver
# that runs every file of the corpus directory once, registered as a test so found crashes stay fixed.
function(varnix_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(VARNIX_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  varnix_project_warnings(${name})
  if(NOT VARNIX_FUZZ AND ARG_CORPUS AND NOT VARNIX_GPU_BACKEND STREQUAL "cuda")
    add_test(NAME ${name}_corpus COMMAND ${name} ${ARG_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES ENVIRONMENT "${VARNIX_TEST_ENVIRONMENT}")
  endif()
endfunction()
