# Read by ctest before it runs anything (see CMakeLists.txt, which sets VELMORA_TEST_PROGRAM
# and VELMORA_TEST_SUITES before including this file). Registers one test per GoogleTest
# suite, not one per test case: every process of the sanitizer builds pays a second or so to
# start (the runtime registers and later scans hundreds of megabytes of instrumented data), and
# a process per case spent more on starting than on testing. Each suite carries the label of the
# folder under tests/ that holds its source file, so that a pass selects suites with `ctest -L`.
# The list is kept beside the program until the program is rebuilt.
if(NOT EXISTS "${VELMORA_TEST_PROGRAM}")
  add_test(velmora_tests_NOT_BUILT "${VELMORA_TEST_PROGRAM}")
  return()
endif()

if(NOT EXISTS "${VELMORA_TEST_SUITES}" OR "${VELMORA_TEST_PROGRAM}" IS_NEWER_THAN "${VELMORA_TEST_SUITES}")
  set(listing "${VELMORA_TEST_SUITES}.json")
  execute_process(
    COMMAND "${VELMORA_TEST_PROGRAM}" --gtest_list_tests "--gtest_output=json:${listing}"
    OUTPUT_QUIET ERROR_QUIET TIMEOUT 120 RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${listing}")
    # One test that fails, so that the run cannot pass with nothing in it.
    add_test(velmora_tests_NOT_LISTED "${VELMORA_TEST_PROGRAM}" --gtest_list_tests)
    set_tests_properties(velmora_tests_NOT_LISTED PROPERTIES WILL_FAIL TRUE)
    return()
  endif()
  file(READ "${listing}" document)
  string(JSON suite_count LENGTH "${document}" testsuites)
  set(script "")
  if(suite_count GREATER 0)
    math(EXPR last "${suite_count} - 1")
    foreach(i RANGE ${last})
      string(JSON suite GET "${document}" testsuites ${i} name)
      string(JSON cases GET "${document}" testsuites ${i} tests)
      string(JSON file GET "${document}" testsuites ${i} testsuite 0 file)
      set(label "")
      if(file MATCHES "/tests/([^/]+)/")
        set(label ${CMAKE_MATCH_1})
      endif()
      # A case's own limit was two minutes; a suite gets that for each of its first five cases
      # and one more minute for each further case.
      if(cases LESS_EQUAL 5)
        math(EXPR timeout "${cases} * 120")
      else()
        math(EXPR timeout "600 + (${cases} - 5) * 60")
      endif()
      string(APPEND script
        "add_test([=[${suite}]=] \"${VELMORA_TEST_PROGRAM}\" [=[--gtest_filter=${suite}.*]=])\n"
        "set_tests_properties([=[${suite}]=] PROPERTIES LABELS \"${label}\" TIMEOUT ${timeout})\n")
      # ResultCap builds texts of tens of MiB, and under ASan it takes twice as long as any
      # other suite: listed late, it ran on alone after all the others. A fresh clone has no
      # times of an earlier run for ctest to order by, so it is told to start it first (only
      # it: the suites of the database peers started side by side load the servers too hard).
      if(suite STREQUAL "ResultCap")
        string(APPEND script "set_tests_properties([=[${suite}]=] PROPERTIES COST 100000)\n")
      endif()
    endforeach()
  endif()
  file(WRITE "${VELMORA_TEST_SUITES}" "${script}")
  file(REMOVE "${listing}")
endif()

include("${VELMORA_TEST_SUITES}")
