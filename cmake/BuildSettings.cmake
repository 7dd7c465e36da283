# Build settings: the values compiled into the shell. Override any with -D<NAME>=<value>.
# The defaults are kept as QEL_DEFAULT_<NAME> too: the tests' own shells are built with them,
# whatever this build folder was configured with.
set(QEL_DEFAULT_VERSION "1.5.12")
set(QEL_DEFAULT_IDENTIFIER "ai.qel.desktop")
set(QEL_DEFAULT_MAKER "QEL Labs")
set(QEL_DEFAULT_DESCRIPTION "QEL AI: rig and animate 3D models on your own computer")
set(QEL_DEFAULT_SITE "https://qel.ai")
set(QEL_DEFAULT_SUPPORT_EMAIL "support@qel.ai")
set(QEL_DEFAULT_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkUzNDhBQ0JEODAyOUZCNwpSV1MzbndMWXk0bzAvdFc2ZVFXSXZ0VmlodW5hZkRoSFovbTZWRDRYdjNyalg2UWtQRlQwY2VpMAo=")
set(QEL_VERSION "${QEL_DEFAULT_VERSION}" CACHE STRING
    "Application version (SemVer 2.0.0, no leading v)")
set(QEL_IDENTIFIER "${QEL_DEFAULT_IDENTIFIER}" CACHE STRING
    "Reverse-domain application identifier")
set(QEL_MAKER "${QEL_DEFAULT_MAKER}" CACHE STRING "The maker's name")
set(QEL_DESCRIPTION "${QEL_DEFAULT_DESCRIPTION}" CACHE STRING "One-line product description")
set(QEL_SITE "${QEL_DEFAULT_SITE}" CACHE STRING "The maker's web site origin")
set(QEL_SUPPORT_EMAIL "${QEL_DEFAULT_SUPPORT_EMAIL}" CACHE STRING "Support e-mail address")
# Empty means "derived from QEL_SITE", so that configuring again with another QEL_SITE moves
# the update service along with it instead of keeping the URL derived from the first one.
set(QEL_UPDATE_ENDPOINT "" CACHE STRING "Update service URL (empty: derived from QEL_SITE)")
set(QEL_UPDATE_PUBKEY "${QEL_DEFAULT_UPDATE_PUBKEY}" CACHE STRING
    "Base64 of the minisign public-key file; several separated by commas while changing keys")
set(QEL_UPDATE_CA_FILE "" CACHE FILEPATH "Extra trusted CA certificates for the update service")
set(QEL_DEFAULT_UPDATE_CHANNEL "stable")
set(QEL_UPDATE_CHANNEL "${QEL_DEFAULT_UPDATE_CHANNEL}" CACHE STRING
    "Update channel, the endpoint's {{channel}}, unless the user chooses another")
# The date of this release, for the application's metadata. Default: the day of configuring
# (SOURCE_DATE_EPOCH, when set, names that day, for reproducible builds).
string(TIMESTAMP qel_today "%Y-%m-%d" UTC)
set(QEL_RELEASE_DATE "${qel_today}" CACHE STRING "Release date (YYYY-MM-DD)")
set(QEL_SIGNIN_SITE "" CACHE STRING "The sign-in site origin (empty: the same as QEL_SITE)")
if(QEL_SIGNIN_SITE STREQUAL "")
  set(QEL_SIGNIN_SITE "${QEL_SITE}")
endif()

# The effective endpoint shadows the cache entry for the rest of the configuration.
include(${CMAKE_CURRENT_LIST_DIR}/ValidateSettings.cmake)
qel_update_endpoint_for("${QEL_SITE}" "${QEL_UPDATE_ENDPOINT}" QEL_UPDATE_ENDPOINT_SOURCE
                        QEL_UPDATE_ENDPOINT)
message(STATUS "Update service: ${QEL_UPDATE_ENDPOINT} (${QEL_UPDATE_ENDPOINT_SOURCE})")
string(FIND "${QEL_UPDATE_ENDPOINT}" "${QEL_SITE}/" endpoint_on_site)
if(QEL_UPDATE_ENDPOINT_SOURCE STREQUAL "set explicitly" AND NOT endpoint_on_site EQUAL 0)
  # Legitimate for a separate update host, but also what a build folder configured before
  # QEL_UPDATE_ENDPOINT was derived keeps: say so rather than ship the wrong service silently.
  message(WARNING "QEL_UPDATE_ENDPOINT (${QEL_UPDATE_ENDPOINT}) is not on QEL_SITE "
                  "(${QEL_SITE}). Configure with -DQEL_UPDATE_ENDPOINT= to derive it from QEL_SITE.")
endif()

# Values that name the platform; compiled in per target.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(QEL_PLATFORM "linux-x64")
  set(QEL_UPDATE_TARGET "linux")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(QEL_PLATFORM "mac-x64")
  set(QEL_UPDATE_TARGET "darwin")
else()
  message(FATAL_ERROR "QEL AI builds for Linux and macOS only, not for ${CMAKE_SYSTEM_NAME}")
endif()
set(QEL_UPDATE_ARCH "x86_64")

# Configuring stops with a clear message when a setting cannot work.
qel_validate_version("${QEL_VERSION}")
qel_validate_identifier("${QEL_IDENTIFIER}")
qel_validate_release_date("${QEL_RELEASE_DATE}")
# The keys as compiled in: joined by commas, whatever separated them in the setting.
qel_update_pubkey_list("${QEL_UPDATE_PUBKEY}" QEL_UPDATE_PUBKEY)
qel_validate_update_endpoint("${QEL_UPDATE_ENDPOINT}")
qel_validate_update_channel("${QEL_UPDATE_CHANNEL}")

# Writes the build settings, as C++ string literals, into a copy of
# src/config/build_values.cpp.in at `output`. Reads the settings of the calling scope, so a
# test build may generate its own values beside the shipped ones.
function(qel_generate_build_values output)
  foreach(name IN ITEMS QEL_VERSION QEL_IDENTIFIER QEL_MAKER QEL_DESCRIPTION QEL_SITE
                        QEL_SIGNIN_SITE QEL_SUPPORT_EMAIL QEL_PLATFORM QEL_UPDATE_TARGET
                        QEL_UPDATE_ARCH QEL_UPDATE_ENDPOINT QEL_UPDATE_PUBKEY QEL_UPDATE_CA_FILE
                        QEL_UPDATE_CHANNEL)
    set(value "${${name}}")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "\n" "\\n" value "${value}")
    set(${name}_CXX "${value}")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/src/config/build_values.cpp.in ${output} @ONLY)
endfunction()
