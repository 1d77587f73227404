# Read by ctest after the tests of the test program were discovered (see CMakeLists.txt, which
# sets VELMORA_TEST_PROGRAM and VELMORA_TEST_LABELS before including this file). Gives every
# test the label of the folder under tests/ that holds its source file: the program lists its
# tests with their files (--gtest_list_tests with JSON output), and the labels are kept beside
# the program until it is rebuilt.
if(NOT EXISTS "${VELMORA_TEST_PROGRAM}")
  return()
endif()

if(NOT EXISTS "${VELMORA_TEST_LABELS}" OR "${VELMORA_TEST_PROGRAM}" IS_NEWER_THAN "${VELMORA_TEST_LABELS}")
  set(listing "${VELMORA_TEST_LABELS}.json")
  execute_process(
    COMMAND "${VELMORA_TEST_PROGRAM}" --gtest_list_tests "--gtest_output=json:${listing}"
    OUTPUT_QUIET ERROR_QUIET TIMEOUT 60 RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${listing}")
    message(WARNING "cannot list the tests of ${VELMORA_TEST_PROGRAM}; tests carry no labels")
    return()
  endif()
  file(READ "${listing}" document)
  string(JSON suite_count LENGTH "${document}" testsuites)
  set(script "")
  if(suite_count GREATER 0)
    math(EXPR last "${suite_count} - 1")
    foreach(i RANGE ${last})
      string(JSON suite GET "${document}" testsuites ${i} name)
      string(JSON file GET "${document}" testsuites ${i} testsuite 0 file)
      # "Instance/Suite" of a parameterised suite is labelled as "Suite".
      string(REGEX REPLACE ".*/" "" suite "${suite}")
      if(file MATCHES "/tests/([^/]+)/")
        string(APPEND script "list(APPEND velmora_suite_labels_${suite} ${CMAKE_MATCH_1})\n")
      endif()
    endforeach()
  endif()
  file(WRITE "${VELMORA_TEST_LABELS}" "${script}")
  file(REMOVE "${listing}")
endif()

include("${VELMORA_TEST_LABELS}")
# Test names are "Suite.Case", "Instance/Suite.Case/value" or "Suite/n.Case<Type>".
foreach(test IN LISTS velmora_tests_TESTS)
  string(REGEX MATCH "^[^.]*" suite "${test}")
  string(REGEX REPLACE "^.*/" "" suite "${suite}")
  if(DEFINED velmora_suite_labels_${suite})
    list(REMOVE_DUPLICATES velmora_suite_labels_${suite})
    set_tests_properties("${test}" PROPERTIES LABELS "${velmora_suite_labels_${suite}}")
  endif()
endforeach()
