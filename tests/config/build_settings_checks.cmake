# The checks that configuring runs on the build settings, as a table of cases.
#   cmake -DQEL_SOURCE_DIR=<source> -P build_settings_checks.cmake
# Each case runs one check in a child cmake, since a failed check stops the script that runs it.

cmake_policy(VERSION 3.25)

if(DEFINED CHECK)
  include(${QEL_SOURCE_DIR}/cmake/ValidateSettings.cmake)
  cmake_language(CALL qel_validate_${CHECK} "${VALUE}")
  return()
endif()

set(failures 0)

# expect_check(CHECK VALUE EXPECTED): EXPECTED is "" when the value must pass, else a piece of
# the message that must stop configuring.
function(expect_check check value expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DQEL_SOURCE_DIR=${QEL_SOURCE_DIR} -DCHECK=${check}
            "-DVALUE=${value}" -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE status ERROR_VARIABLE messages OUTPUT_QUIET)
  string(REPLACE "\n" " " messages "${messages}")
  string(REGEX REPLACE " +" " " messages "${messages}")
  set(ok TRUE)
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      set(ok FALSE)
    endif()
  elseif(status EQUAL 0)
    set(ok FALSE)
  else()
    string(FIND "${messages}" "${expected}" at)
    if(at EQUAL -1)
      set(ok FALSE)
    endif()
  endif()
  if(NOT ok)
    message(SEND_ERROR "${check} \"${value}\": expected [${expected}], status ${status}: ${messages}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  endif()
endfunction()

set(not_semver "is not a Semantic Versioning 2.0.0 version")
foreach(good IN ITEMS 1.5.12 0.0.0 1.6.0-rc.1 1.6.0-rc.1+b7 1.0.0-0a.x-y 1.0.0+001 1.0.0-x-y-z.--)
  expect_check(version "${good}" "")
endforeach()
foreach(bad IN ITEMS 1.5 v1.5.12 01.5.12 1.05.12 1.5.012 1.5.12- 1.5.12+ 1.0.0-01 1.0.0-rc..1
                     1.5.12.4 "1.5.12 x" 1.0.0+b_7 x.y.z)
  expect_check(version "${bad}" "${not_semver}")
endforeach()

# The project's key, and variations of it that are not a public-key file.
set(project_key "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkUzNDhBQ0JEODAyOUZCNwpSV1MzbndMWXk0bzAvdFc2ZVFXSXZ0VmlodW5hZkRoSFovbTZWRDRYdjNyalg2UWtQRlQwY2VpMAo=")
expect_check(update_pubkey "${project_key}" "")
# A key whose id begins with a zero byte: minisign writes the id with 14 hex digits, and the
# file's base64 has 148 characters.
expect_check(update_pubkey "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMUVGNkU1NUY4NDAzN0EKUldSNkE0UmY1ZlllQU10R2NsN3UvQUROeWFRYmZWNzlSeUVROUVkbkVNenp4N2FnUjZLbkU0b2sK" "")
# The key line of the file alone.
expect_check(update_pubkey "RWS3nwLYy4o0/tW6eQWIvtVihunafDhHZ/m6VD4Xv3rjX6QkPFT0cei0"
             "is not an \"untrusted comment: \" line followed by a key line")
# A character outside the base64 alphabet, and bits after the last byte that are not zero.
string(SUBSTRING "${project_key}" 0 150 head)
expect_check(update_pubkey "${head}!=" "it is not valid base64")
expect_check(update_pubkey "${head}p=" "it is not valid base64")
# "trusted comment: " instead of "untrusted comment: ".
expect_check(update_pubkey "dHJ1c3RlZCBjb21tZW50OiBtaW5pc2lnbiBwdWJsaWMga2V5ICBGRTM0OEFDQkQ4MDI5RkI3ClJXUzNud0xZeTRvMC90VzZlUVdJdnRWaWh1bmFmRGhIWi9tNlZENFh2M3JqWDZRa1BGVDBjZWkwCg=="
             "is not an \"untrusted comment: \" line followed by a key line")
# A key line starting with "EE" instead of "Ed".
expect_check(update_pubkey "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkUzNDhBQ0JEODAyOUZCNwpSVVMzbndMWXk0bzAvdFc2ZVFXSXZ0VmlodW5hZkRoSFovbTZWRDRYdjNyalg2UWtQRlQwY2VpMAo="
             "is not an Ed25519 public key")
# A key line that is too short, the file padded with empty lines to the same length.
expect_check(update_pubkey "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHNlY3JldCBrZXkgRkUzNDhBQ0JEODAyOUZCNwpSV1MzbndMWXk0bzAvdFc2ZVFXSXZ0VmlodW5hZkRoSFovbTZWRDRYdjNyalg2UWtQRlQwYwoKCgo="
             "its content is not")

# A fresh key pair made by minisign itself passes.
find_program(MINISIGN minisign)
find_program(BASE64 base64)
if(MINISIGN AND BASE64)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/build_settings_checks_key)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${MINISIGN} -G -W -p ${dir}/key.pub -s ${dir}/key.sec
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${BASE64} -w0 ${dir}/key.pub OUTPUT_VARIABLE fresh_key)
  file(REMOVE_RECURSE ${dir})
  if(NOT status EQUAL 0)
    message(SEND_ERROR "minisign -G failed")
    math(EXPR failures "${failures} + 1")
  endif()
  expect_check(update_pubkey "${fresh_key}" "")
  # Several keys, while the maker changes keys: separated by commas or white space, each
  # checked; what is compiled in joins them by commas.
  expect_check(update_pubkey "${project_key},${fresh_key}" "")
  expect_check(update_pubkey " ${project_key}\n\t${fresh_key} " "")
  expect_check(update_pubkey "${project_key} ${head}!=" "it is not valid base64")
  expect_check(update_pubkey " , " "it is empty")
  include(${QEL_SOURCE_DIR}/cmake/ValidateSettings.cmake)
  qel_update_pubkey_list(" ${project_key}\n ${fresh_key}, ,${project_key}" joined)
  if(NOT joined STREQUAL "${project_key},${fresh_key},${project_key}")
    message(SEND_ERROR "the keys joined: [${joined}]")
    math(EXPR failures "${failures} + 1")
  endif()
else()
  message(SEND_ERROR "minisign and base64 are needed for the key checks")
  math(EXPR failures "${failures} + 1")
endif()

set(not_https "must be an https URL with a host")
expect_check(update_endpoint
             "https://qel.ai/api/desktop/update?target={{target}}&arch={{arch}}&current={{current_version}}"
             "")
expect_check(update_endpoint "https://127.0.0.1:8443/update" "")
foreach(bad IN ITEMS "http://qel.ai/api" "HTTPS://qel.ai/api" "https://" "https:///path" "ftp://qel.ai"
                     "qel.ai/api" "")
  expect_check(update_endpoint "${bad}" "${not_https}")
endforeach()

set(not_channel "is not a channel name")
foreach(good IN ITEMS stable beta 2024.q3 early-access a)
  expect_check(update_channel "${good}" "")
endforeach()
foreach(bad IN ITEMS "" Beta -beta .x "be ta" "beta/x" abcdefghijklmnopqrstuvwxyz0123456)
  expect_check(update_channel "${bad}" "${not_channel}")
endforeach()

# The endpoint follows QEL_SITE unless the maker set one.
set(service_path "/api/desktop/update?target={{target}}&arch={{arch}}&current={{current_version}}")
include(${QEL_SOURCE_DIR}/cmake/ValidateSettings.cmake)
foreach(case IN ITEMS "https://example.com||https://example.com${service_path}|derived from QEL_SITE"
                      "https://example.com|https://updates.example.net/u|https://updates.example.net/u|set explicitly")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 site)
  list(GET case 1 explicit)
  list(GET case 2 expected)
  list(GET case 3 expected_source)
  qel_update_endpoint_for("${site}" "${explicit}" source endpoint)
  if(NOT endpoint STREQUAL expected OR NOT source STREQUAL expected_source)
    message(SEND_ERROR "endpoint for [${site}] [${explicit}]: ${endpoint} (${source})")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# Configuring one build folder again with another QEL_SITE moves a derived endpoint along and
# keeps one that was set explicitly; the generated build values show what gets compiled in.
set(dir ${CMAKE_CURRENT_BINARY_DIR}/build_settings_checks_reconfigure)
file(REMOVE_RECURSE ${dir})
function(configure_and_read_endpoint out_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${QEL_SOURCE_DIR} -B ${dir} -DQEL_BUILD_TESTS=OFF
            -DQEL_BUILD_BENCHMARKS=OFF ${ARGN}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE messages)
  set(endpoint "")
  if(status EQUAL 0)
    file(STRINGS ${dir}/src/config/build_values.cpp line REGEX "\\.update_endpoint = ")
    string(REGEX REPLACE "^.*= \"(.*)\",$" "\\1" endpoint "${line}")
  endif()
  set(${out_var} "${endpoint}" PARENT_SCOPE)
  set(${out_var}_MESSAGES "${messages}" PARENT_SCOPE)
endfunction()
foreach(step IN ITEMS
        "-DQEL_SITE=https://first.example|https://first.example${service_path}"
        "-DQEL_SITE=https://second.example|https://second.example${service_path}"
        "-DQEL_UPDATE_ENDPOINT=https://updates.example.net/u|https://updates.example.net/u"
        "-DQEL_SITE=https://third.example|https://updates.example.net/u"
        "-DQEL_UPDATE_ENDPOINT=|https://third.example${service_path}")
  string(REPLACE "|" ";" step "${step}")
  list(GET step 0 setting)
  list(GET step 1 expected)
  configure_and_read_endpoint(endpoint "${setting}")
  if(NOT endpoint STREQUAL expected)
    message(SEND_ERROR "after ${setting}: endpoint [${endpoint}], expected [${expected}]: "
                       "${endpoint_MESSAGES}")
    math(EXPR failures "${failures} + 1")
  endif()
  # An explicit endpoint off the site is legitimate but worth a warning.
  string(FIND "${endpoint_MESSAGES}" "is not on QEL_SITE" warned)
  if(setting MATCHES "third" AND warned EQUAL -1)
    message(SEND_ERROR "no warning for an endpoint off the site: ${endpoint_MESSAGES}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${dir})

# Configuring the project itself runs the checks: a bad setting stops it before anything is built.
set(dir ${CMAKE_CURRENT_BINARY_DIR}/build_settings_checks_project)
file(REMOVE_RECURSE ${dir})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${QEL_SOURCE_DIR} -B ${dir} -DQEL_BUILD_TESTS=OFF
          -DQEL_BUILD_BENCHMARKS=OFF -DQEL_UPDATE_ENDPOINT=http://qel.ai/api/desktop/update
  RESULT_VARIABLE status ERROR_VARIABLE messages OUTPUT_QUIET)
file(REMOVE_RECURSE ${dir})
string(REGEX REPLACE "[ \n]+" " " messages "${messages}")
string(FIND "${messages}" "QEL_UPDATE_ENDPOINT \"http://qel.ai/api/desktop/update\" must be" at)
if(status EQUAL 0 OR at EQUAL -1)
  message(SEND_ERROR "configuring with a plain http endpoint did not stop: ${messages}")
  math(EXPR failures "${failures} + 1")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} build setting case(s) failed")
endif()
message(STATUS "build setting checks passed")
