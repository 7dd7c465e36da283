# A library that a stock desktop installation (GTK 4, WebKitGTK 6.0 and what they bring) lacks
# is linked into the programs from its static archive, so that the bundle runs there; what the
# archive needs in turn is linked shared, as pkg-config --static lists it.
#
#   qel_static_package(<target> <pkg-config module> STATIC <library name>...)
#
# Makes the interface target <target>: the module's include folders, the named libraries
# from their static archives (lib<name>.a), and the rest of the module's static link line.
# A library of that line that cannot be found stops the configuration with the Debian package
# to install, rather than the link later. libzstd there is qel_zstd, the project's own choice of
# libzstd (cmake/Zstd.cmake).

# The Debian development packages of libraries that pkg-config --static names for an archive
# linked statically and that its own development package does not bring, as <name>=<package>.
# libsodium, the one such archive today, needs none.
set(QEL_LIBRARY_PACKAGES)

# qel_find_shared_library(<variable> <name> <folder>...): the shared library <name>, by its
# development link (lib<name>.so) where there is one, else by its run-time file, whose Debian
# name carries a version either after .so (libacl.so.1) or before it (libfoo-2.5.so.0).
# <variable> is left empty when neither is found.
function(qel_find_shared_library variable name)
  set(folders ${ARGN})
  find_library(QEL_SHARED_${name} NAMES ${name} HINTS ${folders} NO_CACHE)
  set(found "${QEL_SHARED_${name}}")
  if(NOT found)
    set(found "")
    foreach(dir IN LISTS folders)
      file(GLOB candidates ${dir}/lib${name}.so.[0-9]* ${dir}/lib${name}-[0-9]*.so.[0-9]*)
      list(SORT candidates)
      if(candidates AND NOT found)
        list(GET candidates 0 found)
      endif()
    endforeach()
  endif()
  set(${variable} "${found}" PARENT_SCOPE)
endfunction()

# qel_library_package(<variable> <name>): what to install for lib<name>, for a message.
function(qel_library_package variable name)
  set(package "")
  foreach(pair IN LISTS QEL_LIBRARY_PACKAGES)
    if(pair MATCHES "^${name}=(.*)$")
      set(package "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(package STREQUAL "")
    set(package "the package that provides lib${name}.so (apt-file search lib${name}.so)")
  endif()
  set(${variable} "${package}" PARENT_SCOPE)
endfunction()

function(qel_static_package target module)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "STATIC")
  string(MAKE_C_IDENTIFIER "QEL_STATIC_${target}" prefix)
  pkg_check_modules(${prefix} REQUIRED ${module})
  set(link "")
  set(missing "")
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name IN_LIST arg_STATIC)
      find_library(${prefix}_${name}_ARCHIVE NAMES lib${name}.a
                   HINTS ${${prefix}_STATIC_LIBRARY_DIRS} REQUIRED)
      list(APPEND link ${${prefix}_${name}_ARCHIVE})
    elseif(name STREQUAL "zstd")
      # The one libzstd that the project's own code links too (cmake/Zstd.cmake). The system's
      # goes on the line by its file, after the archive that needs it: as a target that the
      # project's libraries link too, CMake would keep only its first place on the line.
      if(QEL_ZSTD_TARGET STREQUAL "PkgConfig::QEL_ZSTD")
        list(APPEND link ${QEL_ZSTD_LINK_LIBRARIES})
      else()
        list(APPEND link qel_zstd)
      endif()
    else()
      qel_find_shared_library(shared ${name} ${${prefix}_STATIC_LIBRARY_DIRS}
                              ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES})
      if(shared)
        list(APPEND link ${shared})
      else()
        qel_library_package(package ${name})
        list(APPEND missing "lib${name}: install ${package}")
      endif()
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " lines)
    message(FATAL_ERROR "Linking ${module} statically needs libraries that are not installed:\n"
                        "  ${lines}\n(scripts/install-deps.sh installs them)")
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${${prefix}_STATIC_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${prefix}_STATIC_CFLAGS_OTHER})
  target_link_libraries(${target} INTERFACE ${link})
endfunction()
