# Checks of the build settings, run while configuring, and the settings derived from others.
# Each check stops configuring with a message that names the setting and says what is wrong.
# Usable in script mode (cmake -P).

# The update service URL: `explicit` when the maker set one, else the service on `site`.
# Sets out_var to the URL and source_var to "derived from QEL_SITE" or "set explicitly".
function(qel_update_endpoint_for site explicit source_var out_var)
  if(explicit STREQUAL "")
    set(${source_var} "derived from QEL_SITE" PARENT_SCOPE)
    set(${out_var}
        "${site}/api/desktop/update?target={{target}}&arch={{arch}}&current={{current_version}}"
        PARENT_SCOPE)
  else()
    set(${source_var} "set explicitly" PARENT_SCOPE)
    set(${out_var} "${explicit}" PARENT_SCOPE)
  endif()
endfunction()

# Semantic Versioning 2.0.0, section 2, 9 and 10: MAJOR.MINOR.PATCH without leading zeros,
# an optional pre-release of dot-separated identifiers (numeric ones without leading zeros)
# and optional build metadata. CMake's regular expressions lack \d and (?:), hence the spelling.
function(qel_validate_version text)
  set(number "(0|[1-9][0-9]*)")
  set(pre_id "(0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*)")
  set(build_id "[0-9a-zA-Z-]+")
  set(pattern
      "^${number}\\.${number}\\.${number}(-${pre_id}(\\.${pre_id})*)?(\\+${build_id}(\\.${build_id})*)?$")
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR
            "QEL_VERSION \"${text}\" is not a Semantic Versioning 2.0.0 version "
            "(for example 1.5.12 or 1.6.0-rc.1, without a leading v)")
  endif()
endfunction()

# Decodes standard base64 (with padding) into a lower-case hex string in out_var, or sets
# out_var to "" when the text is not canonical base64.
function(qel_base64_to_hex text out_var)
  set(${out_var} "" PARENT_SCOPE)
  string(LENGTH "${text}" length)
  math(EXPR remainder "${length} % 4")
  if(length EQUAL 0 OR NOT remainder EQUAL 0 OR NOT text MATCHES "^[A-Za-z0-9+/]+(==?)?$")
    return()
  endif()
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(hex "")
  set(bits 0)
  set(bit_count 0)
  math(EXPR last "${length} - 1")
  foreach(i RANGE 0 ${last})
    string(SUBSTRING "${text}" ${i} 1 char)
    if(char STREQUAL "=")
      break()
    endif()
    string(FIND "${alphabet}" "${char}" value)
    math(EXPR bits "((${bits} << 6) | ${value}) & 4095")
    math(EXPR bit_count "${bit_count} + 6")
    if(bit_count GREATER_EQUAL 8)
      math(EXPR bit_count "${bit_count} - 8")
      math(EXPR byte "(${bits} >> ${bit_count}) & 255" OUTPUT_FORMAT HEXADECIMAL)
      # OUTPUT_FORMAT HEXADECIMAL gives "0x5" style text: pad to two digits.
      string(SUBSTRING "${byte}" 2 -1 byte)
      string(LENGTH "${byte}" digits)
      if(digits EQUAL 1)
        set(byte "0${byte}")
      endif()
      string(APPEND hex "${byte}")
    endif()
  endforeach()
  # Canonical form: the bits left over after the last byte are zero.
  math(EXPR leftover "${bits} & ((1 << ${bit_count}) - 1)")
  if(NOT leftover EQUAL 0)
    return()
  endif()
  string(TOLOWER "${hex}" hex)
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

# Turns a hex string of printable ASCII and line feeds into text; "" when another byte occurs.
function(qel_hex_to_text hex out_var)
  set(${out_var} "" PARENT_SCOPE)
  string(LENGTH "${hex}" length)
  set(text "")
  set(i 0)
  while(i LESS length)
    string(SUBSTRING "${hex}" ${i} 2 pair)
    math(EXPR code "0x${pair}")
    if(NOT (code EQUAL 10 OR (code GREATER_EQUAL 32 AND code LESS 127)))
      return()
    endif()
    string(ASCII ${code} char)
    string(APPEND text "${char}")
    math(EXPR i "${i} + 2")
  endwhile()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The update key is the base64 of a whole minisign public-key file: an "untrusted comment: "
# line, then a line with the base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key.
# The comment's length varies: minisign writes the key id without its leading zeros.
# QEL_UPDATE_PUBKEY may list several such keys, separated by commas or white space (neither
# occurs in base64), so that a build trusts an old and a new key while the maker changes keys.
function(qel_validate_update_pubkey text)
  qel_update_pubkey_list("${text}" ignored)
endfunction()

# Checks every key of the setting `text` and sets `out_var` to the keys joined by commas: the
# form compiled in, which fits a compile definition and the identity marker's TAB-separated
# fields.
function(qel_update_pubkey_list text out_var)
  string(REGEX REPLACE "[, \t\r\n]+" ";" keys "${text}")
  list(REMOVE_ITEM keys "")
  if(keys STREQUAL "")
    message(FATAL_ERROR "QEL_UPDATE_PUBKEY must be the base64 of a minisign public-key file; "
                        "it is empty")
  endif()
  foreach(key IN LISTS keys)
    qel_validate_one_update_pubkey("${key}")
  endforeach()
  list(JOIN keys "," joined)
  set(${out_var} "${joined}" PARENT_SCOPE)
endfunction()

function(qel_validate_one_update_pubkey text)
  set(what "QEL_UPDATE_PUBKEY must be the base64 of a minisign public-key file")
  qel_base64_to_hex("${text}" file_hex)
  if(file_hex STREQUAL "")
    message(FATAL_ERROR "${what}; it is not valid base64")
  endif()
  qel_hex_to_text("${file_hex}" file_text)
  # Match the two lines; a final line feed is optional.
  if(NOT file_text MATCHES "^untrusted comment: [^\n]*\n([A-Za-z0-9+/=]+)\n?$")
    message(FATAL_ERROR
            "${what}; its content is not an \"untrusted comment: \" line followed by a key line")
  endif()
  qel_base64_to_hex("${CMAKE_MATCH_1}" key_hex)
  string(LENGTH "${key_hex}" key_hex_length)
  # "Ed" is 0x45 0x64; 2 + 8 + 32 bytes.
  if(NOT key_hex_length EQUAL 84 OR NOT key_hex MATCHES "^4564")
    message(FATAL_ERROR "${what}; its key line is not an Ed25519 public key (\"Ed\", key id, key)")
  endif()
endfunction()

# Updates are only ever asked for over transport security.
function(qel_validate_update_endpoint text)
  if(NOT text MATCHES "^https://[^/?#]+")
    message(FATAL_ERROR
            "QEL_UPDATE_ENDPOINT \"${text}\" must be an https URL with a host "
            "(https://host/path...)")
  endif()
endfunction()

# The channel goes into the endpoint's URL as it is, as the one a user may choose at run time:
# 1 to 32 of a-z, 0-9, "-", "_" and ".", starting with a letter or digit.
function(qel_validate_update_channel text)
  string(LENGTH "${text}" length)
  if(NOT text MATCHES "^[a-z0-9][a-z0-9._-]*$" OR length GREATER 32)
    message(FATAL_ERROR
            "QEL_UPDATE_CHANNEL \"${text}\" is not a channel name (1 to 32 of a-z, 0-9, \"-\", "
            "\"_\" and \".\", starting with a letter or digit; for example stable or beta)")
  endif()
endfunction()

# The identifier names the desktop entry, the icons, the metadata and the window's class, so it
# must be a reverse-domain name that all of them accept: two or more dot-separated elements of
# letters, digits, "_" and "-", none starting with a digit.
function(qel_validate_identifier text)
  set(element "[A-Za-z_-][A-Za-z0-9_-]*")
  string(LENGTH "${text}" length)
  if(NOT text MATCHES "^${element}(\\.${element})+$" OR length GREATER 255)
    message(FATAL_ERROR
            "QEL_IDENTIFIER \"${text}\" is not a reverse-domain identifier (for example "
            "ai.qel.desktop: dot-separated letters, digits, _ and -, no element starting with a "
            "digit)")
  endif()
endfunction()

# The release date in the application's metadata: YYYY-MM-DD.
function(qel_validate_release_date text)
  if(NOT text MATCHES "^[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]$")
    message(FATAL_ERROR "QEL_RELEASE_DATE \"${text}\" is not a date of the form YYYY-MM-DD")
  endif()
endfunction()
