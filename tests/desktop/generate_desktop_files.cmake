# Generates the desktop files from settings given with -D, as a build with those settings
# would:  cmake -D<setting>=<value>... -DOUTPUT=<folder> -P generate_desktop_files.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ValidateSettings.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DesktopFiles.cmake)
qel_validate_version("${QEL_VERSION}")
qel_validate_identifier("${QEL_IDENTIFIER}")
qel_validate_release_date("${QEL_RELEASE_DATE}")
qel_generate_desktop_files(${OUTPUT})
