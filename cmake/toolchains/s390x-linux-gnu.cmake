# IBM Z, big-endian (Debian's s390x): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake
# Needs g++-s390x-linux-gnu, qemu-user and, for the tests, libgtest-dev:s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(quorvan_cross_triplet s390x-linux-gnu)
set(quorvan_qemu_cpu s390x)
set(quorvan_debian_architecture s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
