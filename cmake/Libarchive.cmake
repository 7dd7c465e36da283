# libarchive, as the target qel_static_archive that the programs link: a static library built
# here from Debian's source package (the archive's version, Debian's patches applied), with what
# the package format needs and nothing else. Debian's own libarchive brings XAR (libxml2, and ICU
# through it), bzip2, lzma, lz4, zstd, ACLs, nettle and OpenSSL, under library names that differ
# from one Debian release to the next; the programs read and write gzip-compressed tar only. So
# every external library is off but zlib (libz.so.1) and iconv, which glibc holds: the tar
# reader converts pax path names through it, as Debian's build does. libarchive compiles all its
# format and filter code anyway; the static link takes only what the programs call.
#
# The source is fetched at configure time with apt-get source (scripts/fetch-debian-source.sh)
# into <build>/libarchive-source, or taken from QEL_LIBARCHIVE_SOURCE, and built as an external
# project with the project's compiler and flags, so that a sanitizer build checks it too. The
# build folder is named by the source's version, so that a newer source is built afresh.
include(ExternalProject)
find_package(ZLIB REQUIRED)

set(QEL_LIBARCHIVE_SOURCE "" CACHE PATH
    "An unpacked libarchive source tree to build (default: Debian's, fetched into the build folder)")
if(QEL_LIBARCHIVE_SOURCE)
  set(libarchive_source ${QEL_LIBARCHIVE_SOURCE})
else()
  set(libarchive_source ${CMAKE_BINARY_DIR}/libarchive-source/libarchive)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh libarchive
                          ${CMAKE_BINARY_DIR}/libarchive-source libarchive-dev
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Could not fetch Debian's source of libarchive (see above); "
                        "QEL_LIBARCHIVE_SOURCE may name an unpacked source tree instead.")
  endif()
endif()
if(NOT EXISTS ${libarchive_source}/libarchive/archive.h)
  message(FATAL_ERROR "No libarchive source in ${libarchive_source}")
endif()
set(libarchive_version "")
if(EXISTS ${libarchive_source}/debian/changelog)
  file(STRINGS ${libarchive_source}/debian/changelog first LIMIT_COUNT 1)
  if(first MATCHES "^[^ ]+ \\(([^)]+)\\)")
    set(libarchive_version ${CMAKE_MATCH_1})
  endif()
endif()
if(libarchive_version STREQUAL "")
  file(STRINGS ${libarchive_source}/libarchive/archive.h line
       REGEX "^#define ARCHIVE_VERSION_ONLY_STRING ")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" libarchive_version "${line}")
endif()
set(QEL_LIBARCHIVE_VERSION ${libarchive_version})
message(STATUS "libarchive: ${libarchive_version} from ${libarchive_source}")

# The fuzz build instruments it as the fuzzers' own libraries are (fuzz/CMakeLists.txt), so that
# coverage guides the unpack fuzzer into the tar reader and the sanitizers check it there.
set(libarchive_c_flags "${CMAKE_C_FLAGS}")
set(libarchive_link_options "")
if(QEL_BUILD_FUZZERS)
  string(APPEND libarchive_c_flags " -fsanitize=address,undefined -fno-sanitize-recover=all"
                                   " -fno-omit-frame-pointer -fsanitize=fuzzer-no-link")
  set(libarchive_link_options -fsanitize=address,undefined)
endif()
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
string(MAKE_C_IDENTIFIER "${libarchive_version}" version_name)
set(libarchive_binary ${CMAKE_BINARY_DIR}/libarchive-build/${version_name})
set(libarchive_library ${libarchive_binary}/libarchive/libarchive.a)

# Only the static library; under make, through the build's own make, so that it shares the jobs.
if(CMAKE_GENERATOR MATCHES "Makefiles")
  set(libarchive_build_command $(MAKE) archive_static)
else()
  set(libarchive_build_command ${CMAKE_COMMAND} --build <BINARY_DIR> --target archive_static)
endif()

# Off: every library but zlib, the programs and the tests. LIBMD_FOUND is settled beforehand,
# so that a libmd-dev on the machine is not linked for hashes that nothing here asks for.
ExternalProject_Add(qel_libarchive_build
  SOURCE_DIR ${libarchive_source}
  BINARY_DIR ${libarchive_binary}
  PREFIX ${CMAKE_BINARY_DIR}/libarchive-build/${version_name}-stamps
  CMAKE_ARGS --no-warn-unused-cli
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
             "-DCMAKE_C_FLAGS=${libarchive_c_flags}"
             "-DCMAKE_C_FLAGS_${build_type}=${CMAKE_C_FLAGS_${build_type}}"
             -DCMAKE_POSITION_INDEPENDENT_CODE=ON
             -DENABLE_ZLIB=ON -DENABLE_ICONV=ON
             -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF
             -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF
             -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF
             -DENABLE_WIN32_XMLLITE=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF
             -DENABLE_LIBGCC=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DLIBMD_FOUND=OFF
             -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_UNZIP=OFF
             -DENABLE_TEST=OFF -DENABLE_COVERAGE=OFF -DENABLE_INSTALL=OFF -DENABLE_WERROR=OFF
  BUILD_COMMAND ${libarchive_build_command}
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${libarchive_library}
  LOG_CONFIGURE ON
  LOG_OUTPUT_ON_FAILURE ON)

add_library(qel_libarchive STATIC IMPORTED GLOBAL)
set_target_properties(qel_libarchive PROPERTIES IMPORTED_LOCATION ${libarchive_library})
add_dependencies(qel_libarchive qel_libarchive_build)

add_library(qel_static_archive INTERFACE)
target_include_directories(qel_static_archive SYSTEM INTERFACE ${libarchive_source}/libarchive)
target_link_libraries(qel_static_archive INTERFACE qel_libarchive ZLIB::ZLIB)
target_link_options(qel_static_archive INTERFACE ${libarchive_link_options})
