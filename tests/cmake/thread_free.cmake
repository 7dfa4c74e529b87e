# Runs PROGRAM's cases matching FILTER with LIBRARY preloaded and fails when any of them started a
# thread: those cases are left out of the ThreadSanitizer build as having nothing to race.
set(log "${CMAKE_CURRENT_BINARY_DIR}/thread_free.log")
file(REMOVE "${log}")
# The sanitizer runtime need not come first: the preloaded library only forwards pthread_create.
set(ENV{ASAN_OPTIONS} "verify_asan_link_order=0")
set(ENV{LD_PRELOAD} "${LIBRARY}")
set(ENV{ORV_THREAD_LOG} "${log}")
execute_process(COMMAND "${PROGRAM}" "--gtest_filter=${FILTER}" --gtest_brief=1
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
unset(ENV{LD_PRELOAD})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the cases left out of ThreadSanitizer failed (${rc}):\n${out}")
endif()
if(NOT out MATCHES "\\[  PASSED  \\] [1-9]")
  message(FATAL_ERROR "no case matched ${FILTER}:\n${out}")
endif()
if(EXISTS "${log}")
  file(STRINGS "${log}" started)
  list(LENGTH started n)
  message(FATAL_ERROR "the test files listed as starting no thread started ${n}: run them under "
                      "ThreadSanitizer again (take them off the list in tests/CMakeLists.txt)")
endif()
message(STATUS "no thread started")
