# Writes the module graph of the project's libraries into the build folder, once every target
# is defined:
#   qel_write_module_graph(<library>... [PROGRAMS <program>...])
#   module-graph.txt  one line per library: "<library> <source folder>: <libraries it links>",
#                     then one per program whose main lies in a library's folder but which links
#                     more than that library: "program <target> <main source>: <libraries>"
#   module-graph.dot  the same graph for Graphviz (dot -Tsvg module-graph.dot)
# Only links between the project's own libraries are drawn; system libraries are left out.
# qel_module_links(<target> <node> <variable>): the project's libraries that <target> links, as
# text in <variable>; each is an edge from <node> in the caller's `dot`. Only those in the
# caller's `libraries` count.
macro(qel_module_links target node variable)
  get_target_property(qel_links ${target} LINK_LIBRARIES)
  set(qel_uses "")
  if(qel_links)
    foreach(qel_link IN LISTS qel_links)
      if(qel_link IN_LIST libraries)
        list(APPEND qel_uses ${qel_link})
        string(APPEND dot "  ${node} -> ${qel_link};\n")
      endif()
    endforeach()
  endif()
  list(JOIN qel_uses " " ${variable})
endmacro()

function(qel_write_module_graph)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "PROGRAMS")
  set(libraries ${arg_UNPARSED_ARGUMENTS})
  set(text "")
  set(dot "digraph modules {\n  rankdir=BT;\n  node [shape=box, fontname=monospace];\n")
  foreach(library IN LISTS libraries)
    get_target_property(source_dir ${library} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${source_dir})
    qel_module_links(${library} "${library}" uses_text)
    string(APPEND text "${library} ${folder}: ${uses_text}\n")
  endforeach()
  foreach(program IN LISTS arg_PROGRAMS)
    get_target_property(sources ${program} SOURCES)
    list(GET sources 0 main)
    file(RELATIVE_PATH main ${PROJECT_SOURCE_DIR} ${main})
    qel_module_links(${program} "\"${program}\"" uses_text)
    string(APPEND text "program ${program} ${main}: ${uses_text}\n")
  endforeach()
  string(APPEND dot "}\n")
  file(WRITE ${PROJECT_BINARY_DIR}/module-graph.txt "${text}")
  file(WRITE ${PROJECT_BINARY_DIR}/module-graph.dot "${dot}")
endfunction()
