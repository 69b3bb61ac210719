# Why each skipped test did not run, which ctest does not say: it lists the skipped
# tests by name only.  Every GTest case writes a report into REPORTS (the XML_OUTPUT_DIR
# of gtest_discover_tests), a check whose program is missing writes a note there, and
# ctest runs this script before and after the tests (CTestCustom.cmake):
#   cmake -DMODE=clear  -DREPORTS=<dir> -P skip_reasons.cmake   empties REPORTS
#   cmake -DMODE=report -DREPORTS=<dir> -P skip_reasons.cmake   prints each skip's reason
#   cmake -DMODE=skip -DREPORTS=<dir> -DTEST=<name> -DREASON=<text> -P skip_reasons.cmake
#         says REASON (the test's skip expression matches it) and leaves it in a note
# ctest's own log cannot serve: it is written out only once ctest has finished.

if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE "${REPORTS}")
  file(MAKE_DIRECTORY "${REPORTS}")
elseif(MODE STREQUAL "skip")
  message("${REASON}")
  file(WRITE "${REPORTS}/${TEST}.skip" "${REASON}")
elseif(MODE STREQUAL "report")
  file(GLOB_RECURSE reports LIST_DIRECTORIES false RELATIVE "${REPORTS}" "${REPORTS}/*.xml" "${REPORTS}/*.skip")
  set(reasons "")
  foreach(report IN LISTS reports)
    file(READ "${REPORTS}/${report}" text)
    if(report MATCHES "^(.*)\\.skip$")
      set(entry "${CMAKE_MATCH_1}: ${text}")
    elseif(text MATCHES "<testcase name=\"([^\"]*)\"[^>]*classname=\"([^\"]*)\"[^>]*>[ \n]*<skipped message=\"([^\"]*)\"")
      set(test "${CMAKE_MATCH_2}.${CMAKE_MATCH_1}")
      # GTest's message is the place of the GTEST_SKIP(), a newline, then its text.
      string(REGEX REPLACE "^[^&]*:[0-9]+&#x0A;" "" reason "${CMAKE_MATCH_3}")
      string(REPLACE "&#x0A;" " " reason "${reason}")
      string(REPLACE "&quot;" "\"" reason "${reason}")
      string(REPLACE "&apos;" "'" reason "${reason}")
      string(REPLACE "&lt;" "<" reason "${reason}")
      string(REPLACE "&gt;" ">" reason "${reason}")
      string(REPLACE "&amp;" "&" reason "${reason}")
      set(entry "${test}: ${reason}")
    else()
      continue()
    endif()
    # An entry of a CMake list cannot hold a semicolon.
    string(REPLACE ";" "," entry "${entry}")
    list(APPEND reasons "${entry}")
  endforeach()
  if(reasons)
    list(SORT reasons)
    list(JOIN reasons "\n\t" text)
    message("\nWhy the skipped tests did not run:\n\t${text}\n")
  endif()
else()
  message(FATAL_ERROR "MODE must be clear, skip or report")
endif()
