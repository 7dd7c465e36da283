# A library that a stock desktop installation (GTK 4, WebKitGTK 6.0 and what they bring) lacks
# is linked into the programs from its static archive, so that the bundle runs there; what the
# archive needs in turn is linked shared, as pkg-config --static lists it.
#
#   qel_static_package(<target> <pkg-config module> STATIC <library name>...)
#
# Makes the interface target <target>: the module's include folders, the named libraries
# from their static archives (lib<name>.a), and the rest of the module's static link line.
function(qel_static_package target module)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "STATIC")
  string(MAKE_C_IDENTIFIER "QEL_STATIC_${target}" prefix)
  pkg_check_modules(${prefix} REQUIRED ${module})
  set(link "")
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name IN_LIST arg_STATIC)
      find_library(${prefix}_${name}_ARCHIVE NAMES lib${name}.a
                   HINTS ${${prefix}_STATIC_LIBRARY_DIRS} REQUIRED)
      list(APPEND link ${${prefix}_${name}_ARCHIVE})
    else()
      # Shared, by the development link where there is one, else by the run-time file: the
      # development packages of these dependencies need not be installed.
      find_library(${prefix}_${name}_SHARED NAMES ${name} HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
      if(NOT ${prefix}_${name}_SHARED)
        set(found "")
        foreach(dir IN LISTS ${prefix}_STATIC_LIBRARY_DIRS CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
          file(GLOB candidates ${dir}/lib${name}.so.[0-9]*)
          list(SORT candidates)
          if(candidates AND NOT found)
            list(GET candidates 0 found)
          endif()
        endforeach()
        set(${prefix}_${name}_SHARED ${found})
      endif()
      if(${prefix}_${name}_SHARED)
        list(APPEND link ${${prefix}_${name}_SHARED})
      else()
        list(APPEND link ${name})
      endif()
    endif()
  endforeach()
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${${prefix}_STATIC_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${prefix}_STATIC_CFLAGS_OTHER})
  target_link_libraries(${target} INTERFACE ${link})
endfunction()
