# Included by ctest from a test executable's include file (kiv_add_test):
# registers one ctest test per GoogleTest suite of the executable, running the
# suite's tests in one process (--gtest_filter=<suite>.*), for an ASan
# process's start and leak check cost more than most tests do. The suites are
# listed again only when the executable or this script is newer than their list.
# The build lists them once linked (cmake -P with KIV_SUITE_LIST_ONLY, the
# executable and the list), so that ctest starts the tests at once instead of
# listing every executable first.
#
# Set by the include file: KIV_SUITE_TARGET, KIV_SUITE_EXECUTABLE, KIV_SUITE_LIST
# (the cached suites), KIV_SUITE_TIMEOUT (seconds a suite may take, whatever
# its number of tests, so that a hang fails with the suite's name well inside
# a CI run), KIV_SUITE_PROPERTIES (further set_tests_properties pairs) and
# KIV_SUITE_EACH_TEST (suites whose tests run one a process, each a ctest test
# named <suite>.<test> with the timeout to itself, so that a parallel run
# spreads a suite of long, independent tests); KIV_SUITE_BASELINE and
# KIV_SUITE_BASELINE_PROPERTIES (each test again as <test>.baseline with these
# properties, the dispatch forced to the baseline form), but those of the
# suites in KIV_SUITE_BASELINE_SKIP.
# A suite's COST is its timeout times its number of tests, so that a parallel
# run without cost data starts the suites of many or slow tests first.

if(NOT EXISTS "${KIV_SUITE_EXECUTABLE}")
  add_test("${KIV_SUITE_TARGET}-not-built" "${KIV_SUITE_EXECUTABLE}")
  return()
endif()

# The list holds the suites, their test counts and the tests' names only, so
# that a changed property reaches the tests without listing the executable again.
if(NOT EXISTS "${KIV_SUITE_LIST}" OR "${KIV_SUITE_EXECUTABLE}" IS_NEWER_THAN "${KIV_SUITE_LIST}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${KIV_SUITE_LIST}")
  execute_process(COMMAND "${KIV_SUITE_EXECUTABLE}" --gtest_list_tests
    OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 120)
  if(NOT listed EQUAL 0)
    if(KIV_SUITE_LIST_ONLY)
      return()  # no list: ctest lists again and shows the failure
    endif()
    # Shows the failure as a failing test rather than stopping ctest.
    add_test("${KIV_SUITE_TARGET}-not-listed" "${KIV_SUITE_EXECUTABLE}" --gtest_list_tests)
    return()
  endif()
  # Parameter values may hold list separators; suite names hold none.
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "[" "(" listing "${listing}")
  string(REPLACE "]" ")" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(tests "")
  set(suite "")
  set(count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^  ([^ ]+)")
      math(EXPR count "${count} + 1")
      list(APPEND tests "${suite}.${CMAKE_MATCH_1}")
    elseif(line MATCHES "^([^ #]+)\\.( +#.*)?$")
      if(count GREATER 0)
        list(APPEND suites "${suite}" ${count})
      endif()
      set(suite "${CMAKE_MATCH_1}")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    list(APPEND suites "${suite}" ${count})
  endif()
  file(WRITE "${KIV_SUITE_LIST}" "set(suites [==[${suites}]==])\nset(tests [==[${tests}]==])\n")
endif()
if(KIV_SUITE_LIST_ONLY)
  return()
endif()
include("${KIV_SUITE_LIST}")
# Registers the test, and with KIV_SUITE_BASELINE its twin on the baseline form.
function(kiv_suite_test suite test filter cost)
  add_test("${test}" "${KIV_SUITE_EXECUTABLE}" "--gtest_filter=${filter}")
  cmake_language(EVAL CODE
    "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT ${KIV_SUITE_TIMEOUT} COST ${cost} ${KIV_SUITE_PROPERTIES})")
  list(FIND KIV_SUITE_BASELINE_SKIP "${suite}" skip)
  if(KIV_SUITE_BASELINE AND skip EQUAL -1)
    add_test("${test}.baseline" "${KIV_SUITE_EXECUTABLE}" "--gtest_filter=${filter}")
    cmake_language(EVAL CODE
      "set_tests_properties([==[${test}.baseline]==] PROPERTIES TIMEOUT ${KIV_SUITE_TIMEOUT} COST ${cost} ${KIV_SUITE_BASELINE_PROPERTIES})")
  endif()
endfunction()
while(suites)
  list(POP_FRONT suites suite count)
  list(FIND KIV_SUITE_EACH_TEST "${suite}" split)  # no IN_LIST: ctest runs this without the policy
  if(NOT split EQUAL -1)
    foreach(test IN LISTS tests)
      string(FIND "${test}" "${suite}." at)
      if(at EQUAL 0)
        kiv_suite_test("${suite}" "${test}" "${test}" ${KIV_SUITE_TIMEOUT})
      endif()
    endforeach()
    continue()
  endif()
  math(EXPR cost "${KIV_SUITE_TIMEOUT} * ${count}")
  kiv_suite_test("${suite}" "${suite}" "${suite}.*" ${cost})
endwhile()
