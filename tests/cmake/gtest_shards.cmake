# orv_gtest_shards(TARGET [SHARDS n] [OWN_PROCESS pattern...] [ALONE pattern...])
#
# Runs a GoogleTest program as a few CTest entries instead of one process per case: starting a
# sanitizer build of the unit tests costs more than most of its cases. Each entry runs one shard
# (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX), twice as many shards as the machine has cores (at most
# SHARDS, for a program of few cases); a failing
# case is still named in the entry's output with its file and line.
#
# Cases matching OWN_PROCESS (gtest filter patterns) need a process of their own; they are left out
# of the shards and get one entry each. Cases matching ALONE measure time (latency bounds): they get an
# entry each too, and nothing else runs beside it.
#
# For a person chasing one suite, every suite also has an entry of its own, labelled "suite" (the
# presets leave those out): `ctest --test-dir build/host -R '^Suite\.'`.
function(orv_gtest_shards target)
  cmake_parse_arguments(S "" "SHARDS" "OWN_PROCESS;ALONE" ${ARGN})
  include(ProcessorCount)
  ProcessorCount(cores)
  if(cores LESS 2)
    set(cores 2)
  endif()
  math(EXPR shards "${cores} * 2")
  if(S_SHARDS AND shards GREATER S_SHARDS)
    set(shards ${S_SHARDS})
  endif()
  math(EXPR last "${shards} - 1")

  set(filter "*")
  set(apart ${S_OWN_PROCESS} ${S_ALONE})
  if(apart)
    list(JOIN apart ":" own)
    set(filter "*-${own}")
  endif()

  foreach(i RANGE ${last})
    set(name "${target}.shard.${i}")
    add_test(NAME ${name} COMMAND ${target} --gtest_filter=${filter} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}"
                         LABELS shard)
  endforeach()
  foreach(pattern ${apart})
    string(REPLACE "*" "all" name "${target}.own.${pattern}")
    add_test(NAME ${name} COMMAND ${target} --gtest_filter=${pattern} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS shard)
    if(pattern IN_LIST S_ALONE)
      set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()

  # The per-suite entries come from the built program's own list, read after each link.
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DOUT=${list_file}
                             -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gtest_suites.cmake
                     VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include_file}" "if(EXISTS [=[${list_file}]=])\n  include([=[${list_file}]=])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
