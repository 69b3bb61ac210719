# Shared by the toolchain files beside it: a Debian cross compiler for the triplet
# `quorvan_cross_triplet`, the target's libraries through multiarch, and the program and
# tests run by qemu-user.
#
# Debian installs a cross C library under /usr/<triplet> (from the cross compiler's
# packages) and a foreign architecture's libraries under /usr/lib/<triplet> (multiarch:
# `dpkg --add-architecture`, then e.g. libgtest-dev:arm64).  The cross compiler searches
# both on its own; CMake finds packages in the second through CMAKE_LIBRARY_ARCHITECTURE.
# No sysroot is set: with one, CMake would look for GTest under /usr/<triplet> only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${quorvan_cross_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${quorvan_cross_triplet})

# The build's own programs (python3 for the generator checks, git, groff) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# ctest and GTest's test discovery run every target executable through qemu-user, which
# takes the target's dynamic loader and C library from the cross C library's root.  The
# tests that start the program themselves do it through the same command
# (tests/CMakeLists.txt passes it to them), as no binfmt handler may be registered.
find_program(QUORVAN_QEMU qemu-${quorvan_qemu_cpu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVAN_QEMU} -L /usr/${quorvan_cross_triplet})

# The Debian packages are for the target: CPack would otherwise ask dpkg for the build
# machine's architecture.  dpkg-shlibdeps finds the target's C library in the cross C
# library's root (the target's own libc6 cannot be installed beside the build machine's).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${quorvan_debian_architecture})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /usr/${quorvan_cross_triplet}/lib)
