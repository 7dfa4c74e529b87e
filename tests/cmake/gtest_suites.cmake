# Writes OUT: one CTest entry per suite of the GoogleTest program PROGRAM, labelled "suite".
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc})")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(out "")
foreach(line ${lines})
  # Suites stand at the start of a line ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."), cases indented.
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND out "add_test([=[${suite}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${suite}.*]=])\n"
                      "set_tests_properties([=[${suite}]=] PROPERTIES LABELS suite)\n")
  endif()
endforeach()
file(WRITE "${OUT}.new" "${out}")
file(RENAME "${OUT}.new" "${OUT}")
