# Writes the CTest tests of a GoogleTest program, one for each of its test
# suites (cmake -DPROGRAM=... -DOUTPUT=... -DTIMEOUT=... -DWORKING_DIRECTORY=...
# -P gtest_suites.cmake), run after every build of the program. A suite's
# cases run in one process: a program built with sanitizers takes about a
# second to start and end, more than most of its cases take to run.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${errors}")
endif()
get_filename_component(program_name "${PROGRAM}" NAME)
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite's line starts at the margin ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."),
  # its cases' lines are indented.
  if(line MATCHES "^([^ #]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${program_name}.${suite}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
