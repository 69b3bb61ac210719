# GTest for a Windows target.  Debian ships GTest built for Linux only (its multiarch
# packages are Linux architectures), but libgtest-dev carries the sources as well: they
# are built here with the target's compiler, as part of this build, into the targets that
# find_package(GTest) would give, so that tests/CMakeLists.txt is the same for every
# target.  Sets GTest_FOUND.
set(quorvan_gtest_sources /usr/src/googletest CACHE PATH "GTest's sources (Debian package libgtest-dev)")
if(NOT EXISTS ${quorvan_gtest_sources}/googletest/CMakeLists.txt)
  message(STATUS "No GTest sources in ${quorvan_gtest_sources}")
  set(GTest_FOUND OFF)
  return()
endif()
# Only the libraries: no GMock (no test uses it), nothing installed with the program.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF)
# GTest's own code is not held to this project's warnings; EXCLUDE_FROM_ALL builds it only
# for the tests that link it.
add_subdirectory(${quorvan_gtest_sources} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# GTest names its targets GTest::gtest and GTest::gtest_main itself from 1.11 on.
foreach(library IN ITEMS gtest gtest_main)
  if(NOT TARGET GTest::${library})
    add_library(GTest::${library} ALIAS ${library})
  endif()
endforeach()
set(GTest_FOUND ON)
