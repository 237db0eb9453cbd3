# Read by ctest when it starts: one entry per test of a GoogleTest program, "<NAME>.<Suite>.<Test>",
# reporting what the program's run (entry <NAME>, which every test entry requires) filed for it. The
# test list is cached and taken again from the program when the program is newer.
# Set before including: NAME, PROGRAM, RESULTS, LIST_FILE, CAT (the cat program) and EMULATOR (what
# runs the program when it is built for another system, else empty).
if(NOT EXISTS "${PROGRAM}")
  return()
endif()
if(NOT EXISTS "${LIST_FILE}" OR "${PROGRAM}" IS_NEWER_THAN "${LIST_FILE}")
  execute_process(COMMAND ${EMULATOR} "${PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(WARNING "${NAME}: --gtest_list_tests failed (${status}); only the program entry is listed")
    return()
  endif()
  file(WRITE "${LIST_FILE}" "${listing}")
endif()
file(STRINGS "${LIST_FILE}" lines)
foreach(line IN LISTS lines)
  # "Suite." or "Prefix/Suite.  # TypeParam = ..."; tests are indented, values follow "  # ".
  string(REGEX REPLACE "  #.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  (.+)$" AND DEFINED suite)
    set(test "${suite}.${CMAKE_MATCH_1}")
    if(test MATCHES "(^|\\.)DISABLED_")
      continue()
    endif()
    string(REPLACE "/" "%" file_name "${test}")
    add_test("${NAME}.${test}" "${CAT}" "${RESULTS}/${file_name}.result")
    set_tests_properties("${NAME}.${test}" PROPERTIES
      FIXTURES_REQUIRED "${NAME}" FAIL_REGULAR_EXPRESSION "^failed" SKIP_REGULAR_EXPRESSION "^skipped")
  endif()
endforeach()
