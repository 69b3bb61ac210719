# 64-bit Windows, built with Debian's MinGW-w64 and run under wine:
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
# Needs g++-mingw-w64-x86-64-posix and wine64; the tests build GTest for the target from
# the sources of libgtest-dev (/usr/src/googletest), as Debian ships no Windows GTest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(quorvan_cross_triplet x86_64-w64-mingw32)

# The posix thread model: std::thread, std::mutex and std::condition_variable come from
# winpthreads.  The win32 model's libstdc++ has none of them in GCC 12.
set(CMAKE_C_COMPILER ${quorvan_cross_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${quorvan_cross_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${quorvan_cross_triplet}-windres)

# The target's headers and libraries are the cross compiler's, under /usr/<triplet>; the
# build's own programs (python3, groff, makensis) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${quorvan_cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and GTest's test discovery run every target executable through wine; the tests
# are Windows programs then and start the program as one, without wine in front.
# Debian's wine64 alone installs its loader as /usr/lib/wine/wine64; the `wine` package
# adds /usr/bin/wine.  A prefix is made on the first start (some 5 s): set WINEPREFIX to a
# scratch folder, and keep `wineserver -p` running so that each later start is quick.
# wine converts file names for Linux in the C library's character set, which the POSIX
# locale of a bare environment (no LANG, as cron or a container starts a shell) limits to
# ASCII: every name beyond it fails.  C.UTF-8 is in every Debian libc; it is set for wine
# alone, and the programs that the tests start under wine inherit it.
find_program(QUORVAN_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_program(QUORVAN_ENV env NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVAN_ENV} LC_ALL=C.UTF-8 ${QUORVAN_WINE})
