# Unity batches that do not depend on which other sources a build has. Each source joins a group
# of its own directory chosen by a hash of its name, one group for about eight files of that
# directory on disk: the TSan build (fewer tests) and the Windows build (other adapters) batch a
# file with the same neighbours as the host build, or with fewer, so a name clash between two
# files shows in every build or in none. A new file moves no other file unless it changes the
# directory's number of groups (every eighth file does): then its files are dealt out anew.

set(ORV_UNITY_FILES_PER_GROUP 8)

function(orv_unity_groups target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(tdir ${target} SOURCE_DIR)
  set(grouped FALSE)
  foreach(s ${srcs})
    if(s MATCHES "^\\$<" OR NOT s MATCHES "\\.(cpp|cc|c)$")
      continue()
    endif()
    get_filename_component(abs "${s}" ABSOLUTE BASE_DIR "${tdir}")
    get_filename_component(dir "${abs}" DIRECTORY)
    get_filename_component(name "${abs}" NAME)
    file(GLOB peers "${dir}/*.cpp" "${dir}/*.cc" "${dir}/*.c")
    list(LENGTH peers n)
    math(EXPR groups "(${n} + ${ORV_UNITY_FILES_PER_GROUP} - 1) / ${ORV_UNITY_FILES_PER_GROUP}")
    if(groups LESS 1)
      set(groups 1)
    endif()
    string(MD5 h "${name}")
    string(SUBSTRING "${h}" 0 6 h)
    math(EXPR g "0x${h} % ${groups}")
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
    string(MAKE_C_IDENTIFIER "${rel}_${g}" group)
    set_property(SOURCE "${abs}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${group}")
    set(grouped TRUE)
  endforeach()
  if(grouped)
    set_property(TARGET ${target} PROPERTY UNITY_BUILD_MODE GROUP)
  endif()
endfunction()

# Every target defined in dir and below it.
function(orv_unity_groups_in dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    orv_unity_groups(${t})
  endforeach()
  get_property(subs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(d ${subs})
    orv_unity_groups_in("${d}")
  endforeach()
endfunction()
