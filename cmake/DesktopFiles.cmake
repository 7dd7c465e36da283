# The files through which a desktop finds the application, generated from the build settings:
# the desktop entry, the AppStream metadata, the hicolor icons, and the bundle's launch, install
# and uninstall scripts. Each is named after QEL_IDENTIFIER and carries the maker's names, escaped
# for its format. Usable in script mode (cmake -P) for everything but the icons.

set(QEL_DESKTOP_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../desktop)
set(QEL_PRODUCT_NAME "QEL AI")
# The command that the install puts on PATH.
set(QEL_COMMAND "qel-ai")
# The sizes of the hicolor theme at which the icon is rendered; the SVG goes beside them.
set(QEL_ICON_SIZES 16 22 24 32 48 64 128 256 512)

# A string value of a desktop entry: backslash, newline, tab and carriage return escaped, and
# a leading space kept as \s.
function(qel_desktop_escape text out_var)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  if(text MATCHES "^ ")
    string(REGEX REPLACE "^ " "\\\\s" text "${text}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Character data or an attribute value of an XML document.
function(qel_xml_escape text out_var)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  string(REPLACE "'" "&apos;" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Writes, under <output>, from the settings of the calling scope:
#   share/applications/<identifier>.desktop
#   share/metainfo/<identifier>.metainfo.xml
#   launch, install, uninstall (the bundle's scripts, executable)
function(qel_generate_desktop_files output)
  qel_desktop_escape("${QEL_PRODUCT_NAME}" QEL_PRODUCT_NAME_DESKTOP)
  qel_desktop_escape("${QEL_DESCRIPTION}" QEL_DESCRIPTION_DESKTOP)
  foreach(name IN ITEMS QEL_PRODUCT_NAME QEL_DESCRIPTION QEL_MAKER QEL_SITE QEL_VERSION)
    qel_xml_escape("${${name}}" ${name}_XML)
  endforeach()
  # The summary is one line without a closing full stop.
  string(REGEX REPLACE "[ .]+$" "" summary "${QEL_DESCRIPTION}")
  qel_xml_escape("${summary}" QEL_SUMMARY_XML)
  # Only this configuration's files: an entry or metadata named after an identifier that an
  # earlier configuration of the same folder had would otherwise reach the bundle.
  file(REMOVE_RECURSE ${output}/share/applications ${output}/share/metainfo)
  configure_file(${QEL_DESKTOP_SOURCE_DIR}/app.desktop.in
                 ${output}/share/applications/${QEL_IDENTIFIER}.desktop @ONLY)
  configure_file(${QEL_DESKTOP_SOURCE_DIR}/app.metainfo.xml.in
                 ${output}/share/metainfo/${QEL_IDENTIFIER}.metainfo.xml @ONLY)
  foreach(script IN ITEMS launch install uninstall)
    configure_file(${QEL_DESKTOP_SOURCE_DIR}/${script}.in ${output}/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()

# Renders the icon at every size of QEL_ICON_SIZES into <output>/share/icons/hicolor and copies
# the SVG beside them, named after QEL_IDENTIFIER, as part of the target <target> (built by
# default).
function(qel_add_icon_target target output)
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  set(svg ${PROJECT_SOURCE_DIR}/icons/icon.svg)
  set(hicolor ${output}/share/icons/hicolor)
  set(outputs ${hicolor}/scalable/apps/${QEL_IDENTIFIER}.svg)
  # The icons of an earlier configuration's identifier go first, so that only this one's reach
  # the bundle.
  set(commands COMMAND ${CMAKE_COMMAND} -E rm -rf ${hicolor}
               COMMAND ${CMAKE_COMMAND} -E make_directory ${hicolor}/scalable/apps
               COMMAND ${CMAKE_COMMAND} -E copy ${svg} ${hicolor}/scalable/apps/${QEL_IDENTIFIER}.svg)
  foreach(size IN LISTS QEL_ICON_SIZES)
    set(png ${hicolor}/${size}x${size}/apps/${QEL_IDENTIFIER}.png)
    list(APPEND outputs ${png})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${hicolor}/${size}x${size}/apps
                         COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${svg} -o ${png})
  endforeach()
  add_custom_command(OUTPUT ${outputs} ${commands} DEPENDS ${svg}
                     COMMENT "Rendering the hicolor icons" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
