# ctest-time script (included by the file that zelkor_add_test_suites writes): lists the
# GoogleTest suites of one test program and writes one ctest test per suite, or, with
# TEST_WHOLE_PROGRAM set, one test for the whole program named after it.
#
# Input variables: TEST_PROGRAM, TEST_FILTER (a --gtest_filter pattern), TEST_WHOLE_PROGRAM,
# TEST_SHARDS (with it: the number of tests the program is split into, GoogleTest's shards,
# named <program>_<index> when more than one), TEST_LABELS, TEST_TIMEOUT, SUITES_FILE (the
# script written, which ctest then includes).

if(TEST_WHOLE_PROGRAM)
  get_filename_component(name "${TEST_PROGRAM}" NAME)
  if(NOT TEST_SHARDS OR TEST_SHARDS LESS 2)
    file(WRITE "${SUITES_FILE}"
         "add_test([==[${name}]==] [==[${TEST_PROGRAM}]==] [==[--gtest_filter=${TEST_FILTER}]==])\n"
         "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${TEST_LABELS}]==]"
         " TIMEOUT ${TEST_TIMEOUT})\n")
    return()
  endif()
  set(script "")
  math(EXPR last "${TEST_SHARDS} - 1")
  foreach(index RANGE ${last})
    string(APPEND script
           "add_test([==[${name}_${index}]==] [==[${TEST_PROGRAM}]==] [==[--gtest_filter=${TEST_FILTER}]==])\n"
           "set_tests_properties([==[${name}_${index}]==] PROPERTIES LABELS [==[${TEST_LABELS}]==]"
           " TIMEOUT ${TEST_TIMEOUT}"
           " ENVIRONMENT [==[GTEST_TOTAL_SHARDS=${TEST_SHARDS};GTEST_SHARD_INDEX=${index}]==])\n")
  endforeach()
  file(WRITE "${SUITES_FILE}" "${script}")
  return()
endif()

execute_process(COMMAND "${TEST_PROGRAM}" --gtest_list_tests "--gtest_filter=${TEST_FILTER}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Cannot list the tests of ${TEST_PROGRAM} (${result}):\n${listing}")
endif()

# A suite line has no indent and ends in '.'; type and value parameters follow as '#' comments,
# which may hold any text, so they go first.
string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\. *$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
           "add_test([==[${suite}]==] [==[${TEST_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${TEST_LABELS}]==]"
           " TIMEOUT ${TEST_TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${SUITES_FILE}" "${script}")
