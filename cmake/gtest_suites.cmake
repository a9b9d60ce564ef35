# Registers a GoogleTest executable with CTest as one test per suite, not per
# test. Under the sanitizers each start of the test binary costs most of a
# second (its globals are registered and scanned for leaks at exit), and with
# one start per test that was half of the suite's time on a small machine; a
# suite run in one process is how GoogleTest itself runs them. The failure
# output still names the failing test.
#
# Included as a module: tavolin_add_test_suites(<target> TIMEOUT <seconds>)
# lists the suites after each link of <target> and has CTest read them.
# Run as a script (-P): writes the CTest file for the executable it is given.

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  foreach(line IN LISTS lines)
    # A suite is a line without indent ending in '.', perhaps followed by the
    # type of a typed suite; gtest_main's banner is not one.
    if(line MATCHES "^Running main")
      continue()
    endif()
    if(line MATCHES "^([^ ][^ ]*)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND script
        "add_test([=[${suite}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
        "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${TEST_TIMEOUT}"
        " WORKING_DIRECTORY [=[${TEST_WORKING_DIR}]=])\n")
    endif()
  endforeach()
  file(WRITE "${CTEST_FILE}" "${script}")
  return()
endif()

set(TAVOLIN_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(tavolin_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "")
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -DTEST_EXECUTABLE=$<TARGET_FILE:${target}>
            -DTEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -DTEST_TIMEOUT=${arg_TIMEOUT}
            -DCTEST_FILE=${ctest_file} -P "${TAVOLIN_GTEST_SUITES_SCRIPT}"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  # Before the first build there is nothing to read yet.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS [=[${ctest_file}]=])\n  include([=[${ctest_file}]=])\nelse()\n"
    "  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
