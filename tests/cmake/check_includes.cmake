cmake_minimum_required(VERSION 3.25)
# cmake -DMODULE=name -DUSES="a;b" -P check_includes.cmake: runs the module include check on the
# small tree beside this file.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/modules.cmake")
orv_check_includes_in("${CMAKE_CURRENT_LIST_DIR}/src" ${MODULE} ${USES})
