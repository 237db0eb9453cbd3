# Runs a GoogleTest program once and files each test's result as RESULTS/<test>.result ("passed",
# "skipped", or "failed" followed by the failure messages) for the per-test ctest entries to report.
# cmake -DPROGRAM=<test program> -DRESULTS=<dir> [-DEMULATOR=<program that runs it>] -P gtest_run_program.cmake
#
# This entry fails when the program did not finish its run: a crash, a sanitizer report (leaks are
# reported at exit, after every test passed) or an exit status a test failure does not explain. A
# failing test fails only its own entry.
file(REMOVE_RECURSE "${RESULTS}")
file(MAKE_DIRECTORY "${RESULTS}")
set(report "${RESULTS}/report.json")
# Named relative to the working directory, which the program shares: a Windows program takes no POSIX
# absolute path.
file(RELATIVE_PATH report_argument "${CMAKE_CURRENT_BINARY_DIR}" "${report}")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" --gtest_color=no "--gtest_output=json:${report_argument}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output
                ECHO_OUTPUT_VARIABLE ECHO_ERROR_VARIABLE)
if(NOT EXISTS "${report}")
  message(FATAL_ERROR "The test program stopped before it wrote its report (exit status ${status})")
endif()
if(output MATCHES "==[0-9]+==ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer")
  message(FATAL_ERROR "The test program reported a sanitizer error (exit status ${status})")
endif()

file(READ "${report}" json)
set(failed 0)
string(JSON suites LENGTH "${json}" testsuites)
math(EXPR last_suite "${suites} - 1")
foreach(s RANGE 0 ${last_suite})
  if(last_suite LESS 0)
    break()
  endif()
  string(JSON suite GET "${json}" testsuites ${s} name)
  string(JSON tests LENGTH "${json}" testsuites ${s} testsuite)
  math(EXPR last_test "${tests} - 1")
  foreach(t RANGE 0 ${last_test})
    string(JSON test GET "${json}" testsuites ${s} testsuite ${t})
    string(JSON name GET "${test}" name)
    string(JSON result GET "${test}" result)
    string(JSON failures ERROR_VARIABLE no_failures LENGTH "${test}" failures)
    if(NOT no_failures AND failures GREATER 0)
      set(text "failed\n")
      math(EXPR last_failure "${failures} - 1")
      foreach(f RANGE 0 ${last_failure})
        string(JSON message GET "${test}" failures ${f} failure)
        string(APPEND text "${message}\n")
      endforeach()
      math(EXPR failed "${failed} + 1")
    elseif(result STREQUAL "SKIPPED")
      set(text "skipped\n")
    else()
      set(text "passed\n")
    endif()
    string(REPLACE "/" "%" file_name "${suite}.${name}")
    file(WRITE "${RESULTS}/${file_name}.result" "${text}")
  endforeach()
endforeach()

if(NOT status EQUAL 0 AND NOT (status EQUAL 1 AND failed GREATER 0))
  message(FATAL_ERROR "The test program failed without a failing test (exit status ${status})")
endif()
