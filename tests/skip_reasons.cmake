# Prints why each test that the last ctest run skipped did not run, from the run's log:
# ctest lists the skipped tests by name only.  ctest runs it after the tests
# (CTestCustom.cmake):
#   cmake -DLOG=<build>/Testing/Temporary/LastTest.log -P tests/skip_reasons.cmake
#
# A skipped GTest case gives the message of its GTEST_SKIP(); any other test the first
# line of its output (the tool tests say which package they need).
if(NOT EXISTS "${LOG}")
  return()
endif()
file(READ "${LOG}" log)

# Each test's record starts with a line "<index>/<count> Testing: <name>".
string(REGEX MATCHALL "\n[0-9]+/[0-9]+ Testing: [^\n]+" headers "\n${log}")
set(reasons "")
foreach(header IN LISTS headers)
  string(FIND "\n${log}" "${header}" start)
  string(SUBSTRING "\n${log}" ${start} -1 record)
  string(LENGTH "${header}" header_length)
  string(SUBSTRING "${record}" ${header_length} -1 after)
  string(REGEX MATCH "\n[0-9]+/[0-9]+ Testing: " next "${after}")
  if(next)
    string(FIND "${after}" "${next}" end)
    string(SUBSTRING "${after}" 0 ${end} after)
  endif()
  if(NOT after MATCHES "Skip regular expression found in output")
    continue()
  endif()
  string(REGEX MATCH "^\n([0-9]+)/[0-9]+ Testing: (.+)$" unused "${header}")
  set(test "${CMAKE_MATCH_1} - ${CMAKE_MATCH_2}")
  if(after MATCHES ": Skipped\n([^\n]+)")
    set(reason "${CMAKE_MATCH_1}")
  elseif(after MATCHES "\nOutput:\n-+\n([^\n]+)")
    set(reason "${CMAKE_MATCH_1}")
  else()
    set(reason "(it printed no reason)")
  endif()
  # An entry of a CMake list cannot hold a semicolon.
  string(REPLACE ";" "," entry "${test}: ${reason}")
  list(APPEND reasons "${entry}")
endforeach()

if(reasons)
  # In the order of ctest's list, which the log (in the order the tests ended) lacks.
  list(SORT reasons COMPARE NATURAL)
  list(JOIN reasons "\n\t" text)
  message("\nWhy they did not run:\n\t${text}\n")
endif()
