# Read by CTest (a test include file): registers each case of a GoogleTest executable as a test
# of its own, run on a private display. The executable lists its cases, so a case added to it
# runs without being named anywhere; a case of another suite than the main one is named
# <prefix>.<suite>.<case>. Set by the including file:
#   QEL_EXECUTABLE   the test executable
#   QEL_WRAPPER      the with-display wrapper each case runs under
#   QEL_PREFIX       the entries are named <prefix>.<case>
#   QEL_SUITE        the main suite; each entry runs --gtest_filter=<suite>.<case>
#   QEL_TIMEOUT      each entry's timeout in seconds
#   QEL_WORKING_DIR  the folder each entry runs in

if(NOT EXISTS "${QEL_EXECUTABLE}")
  # Not built yet: one entry that fails and says so, rather than none at all.
  add_test("${QEL_PREFIX}.NOT_BUILT" "${QEL_EXECUTABLE}")
  return()
endif()

# Listing needs no display: the cases only start when one is run.
execute_process(COMMAND "${QEL_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${QEL_WORKING_DIR}"
                TIMEOUT 60
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE listing_errors
                RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${QEL_EXECUTABLE} could not list its cases (${listed}):\n"
                      "${listing}${listing_errors}")
endif()

# The listing: "<suite>." on a line, then each case indented by two spaces.
string(REPLACE "\n" ";" lines "${listing}")
set(found 0)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    continue()
  endif()
  if(NOT line MATCHES "^  ([A-Za-z0-9_/]+)")
    continue()
  endif()
  set(case "${CMAKE_MATCH_1}")
  if(suite STREQUAL QEL_SUITE)
    set(name "${QEL_PREFIX}.${case}")
    math(EXPR found "${found} + 1")
  else()
    set(name "${QEL_PREFIX}.${suite}.${case}")
  endif()
  add_test("${name}" "${QEL_WRAPPER}" "${QEL_EXECUTABLE}" "--gtest_filter=${suite}.${case}")
  set_tests_properties("${name}" PROPERTIES
                       TIMEOUT "${QEL_TIMEOUT}" WORKING_DIRECTORY "${QEL_WORKING_DIR}")
  if(case MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
    set_tests_properties("${name}" PROPERTIES DISABLED TRUE)
  endif()
endforeach()
if(found EQUAL 0)
  message(FATAL_ERROR "${QEL_EXECUTABLE} has no cases in the suite ${QEL_SUITE}")
endif()
