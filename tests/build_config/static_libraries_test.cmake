# Configures a small project against a made-up pkg-config module whose static link line names
# a library present only under a versioned run-time name (as Debian installs a library such as
# libfoo-2.5.so.0 without its -dev package) and, in a second case, one that is not there at all.
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P static_libraries_test.cmake

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/lib ${WORK_DIR}/pkgconfig)
file(TOUCH ${WORK_DIR}/lib/libqelfake.a ${WORK_DIR}/lib/libqelversioned-2.5.so.0
     ${WORK_DIR}/lib/libqelsuffixed.so.1)

set(failures 0)
function(configure_case name private expect_status expect_output)
  file(WRITE ${WORK_DIR}/pkgconfig/qelfake.pc
       "Name: qelfake\nDescription: test\nVersion: 1\n"
       "Libs: -L${WORK_DIR}/lib -lqelfake\nLibs.private: ${private}\n")
  file(REMOVE_RECURSE ${WORK_DIR}/build-${name})
  set(ENV{PKG_CONFIG_PATH} ${WORK_DIR}/pkgconfig)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/fixture
                          -B ${WORK_DIR}/build-${name} -DQEL_SOURCE_DIR=${SOURCE_DIR}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    set(status ok)
  else()
    set(status failed)
  endif()
  string(FIND "${out}" "${expect_output}" at)
  if(NOT status STREQUAL expect_status OR at EQUAL -1)
    message(SEND_ERROR "case ${name}: configure ${status}, expected ${expect_status} with "
                       "'${expect_output}' in:\n${out}")
  endif()
endfunction()

# The versioned run-time names are linked by path when there is no development link.
configure_case(versioned "-lqelversioned -lqelsuffixed" ok
               "link: ${WORK_DIR}/lib/libqelfake.a;${WORK_DIR}/lib/libqelversioned-2.5.so.0;${WORK_DIR}/lib/libqelsuffixed.so.1")
# A library that is not there at all stops the configuration, naming what to install.
configure_case(missing "-lqelversioned -lqelabsent" failed
               "libqelabsent: install the package that provides libqelabsent.so")
