# Read by CTest (a test include file): registers each case of one GoogleTest suite as a test
# of its own, run on a private display. The executable lists its cases, so a case added to the
# suite runs without being named anywhere. Set by the including file:
#   QEL_EXECUTABLE   the test executable
#   QEL_WRAPPER      the with-display wrapper each case runs under
#   QEL_PREFIX       the entries are named <prefix>.<case>
#   QEL_SUITE        the suite; each entry runs --gtest_filter=<suite>.<case>
#   QEL_TIMEOUT      each entry's timeout in seconds
#   QEL_WORKING_DIR  the folder each entry runs in

if(NOT EXISTS "${QEL_EXECUTABLE}")
  # Not built yet: one entry that fails and says so, rather than none at all.
  add_test("${QEL_PREFIX}.NOT_BUILT" "${QEL_EXECUTABLE}")
  return()
endif()

# Listing needs no display: the cases only start when one is run.
execute_process(COMMAND "${QEL_EXECUTABLE}" --gtest_list_tests "--gtest_filter=${QEL_SUITE}.*"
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
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^  ([A-Za-z0-9_]+)")
    continue()
  endif()
  set(case "${CMAKE_MATCH_1}")
  add_test("${QEL_PREFIX}.${case}" "${QEL_WRAPPER}" "${QEL_EXECUTABLE}"
           "--gtest_filter=${QEL_SUITE}.${case}")
  set_tests_properties("${QEL_PREFIX}.${case}" PROPERTIES
                       TIMEOUT "${QEL_TIMEOUT}" WORKING_DIRECTORY "${QEL_WORKING_DIR}")
  if(case MATCHES "^DISABLED_")
    set_tests_properties("${QEL_PREFIX}.${case}" PROPERTIES DISABLED TRUE)
  endif()
  math(EXPR found "${found} + 1")
endforeach()
if(found EQUAL 0)
  message(FATAL_ERROR "${QEL_EXECUTABLE} has no cases in the suite ${QEL_SUITE}")
endif()
