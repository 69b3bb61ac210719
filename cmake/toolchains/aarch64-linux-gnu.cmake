# 64-bit Arm (Debian's arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Needs g++-aarch64-linux-gnu, qemu-user and, for the tests, libgtest-dev:arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(quorvan_cross_triplet aarch64-linux-gnu)
set(quorvan_qemu_cpu aarch64)
set(quorvan_debian_architecture arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
