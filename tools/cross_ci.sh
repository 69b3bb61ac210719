#!/usr/bin/env bash
# The cross-architecture stage of CI, run by .ci/run after the native stages: 64-bit Arm
# (arm64) and big-endian IBM Z (s390x), each built with Debian's cross compiler and the
# target's GTest from multiarch, and run under qemu-user (cmake/toolchains/).
#   arm64  the whole suite, the round trip past 4 GiB included (some 6 minutes on 2
#          cores); the Debian packages, checked as the native ones are and with lintian.
#   s390x  the tests of the cipher's bytes, the file layout and the IV state: known
#          answers, the frozen file, every path against the reference, the round trips
#          and the state files.
#   both   the program writes the same files as the native build, state files
#          included, and reads them back.
# Tests that set a limit the emulator does not give skip themselves and say why
# (tests/machine_limits.h).  Each step prints how long it took.
#
# Usage: tools/cross_ci.sh NATIVE_BUILD JOBS
#   NATIVE_BUILD  a native build directory holding the program (build/quorvan)
#   JOBS          compilers and tests at once
# Needs the packages that .ci/run installs (g++-aarch64-linux-gnu, g++-s390x-linux-gnu,
# qemu-user, libgtest-dev:arm64, libgtest-dev:s390x, python3, lintian, dpkg-dev, file).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$#" -ne 2 ]; then
  echo "usage: tools/cross_ci.sh NATIVE_BUILD JOBS" >&2
  exit 2
fi
native=$(realpath "$1/quorvan")
jobs=$2
top=$(pwd)
[ -x "$native" ] || { echo "no native program in $1" >&2; exit 1; }

# Runs a step and prints its wall time, for the closing line of each stage.
timed() {
  local what=$1 start=$SECONDS
  shift
  "$@"
  echo "cross stage: $what took $((SECONDS - start)) s"
}

# Configures and builds build-ARCH for the toolchain file of TRIPLET; warnings are errors
# there as in the native build.  The benchmarks need the target's Google Benchmark, which
# the stage does not install.
cross_build() {
  local arch=$1 triplet=$2
  cmake -S . -B "build-$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$triplet.cmake" \
        -DQUORVAN_WERROR=ON -DQUORVAN_BUILD_BENCH=OFF
  cmake --build "build-$arch" -j "$jobs"
}

# The program writes the same files as the native one, state files included, and each
# reads the other's (tools/same_files_check.sh), run as the toolchain file runs it.
same_files_as_native() {
  local arch=$1 triplet=$2
  tools/same_files_check.sh "$native" "build-$arch/same-files" "$arch" \
      "qemu-${triplet%%-*}" -L "/usr/$triplet" "$top/build-$arch/quorvan"
}

# The Debian packages of the arm64 build: for arm64, the program an AArch64 executable,
# the files where the native packages have them, and lintian content.
arm64_packages() {
  (cd build-arm64 && rm -f ./*.deb && cpack -G DEB)
  local program_deb dev_deb libdir
  program_deb=$(echo build-arm64/quorvan_*_arm64.deb)
  dev_deb=$(echo build-arm64/libquorvan-dev_*_arm64.deb)
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' build-arm64/CMakeCache.txt)
  [ "$libdir" = lib/aarch64-linux-gnu ] || { echo "arm64 libraries go to $libdir" >&2; exit 1; }
  local deb
  for deb in "$program_deb" "$dev_deb"; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || { echo "$deb is not for arm64" >&2; exit 1; }
  done
  grep -q "^libc6\(:arm64\)\? (>= " <<<"$(dpkg-deb -f "$program_deb" Depends)" ||
    { echo "$program_deb does not depend on the C library: $(dpkg-deb -f "$program_deb" Depends)" >&2; exit 1; }
  local unpacked=build-arm64/deb-check
  rm -rf "$unpacked"
  dpkg-deb -x "$program_deb" "$unpacked"
  dpkg-deb -x "$dev_deb" "$unpacked"
  file -b "$unpacked/usr/bin/quorvan" | grep -q "ELF 64-bit LSB pie executable, ARM aarch64" ||
    { echo "the arm64 package's program is $(file -b "$unpacked/usr/bin/quorvan")" >&2; exit 1; }
  for f in usr/share/man/man1/quorvan.1.gz usr/share/doc/quorvan/copyright \
           usr/include/quorvan/quorvan.h usr/include/quorvan/sizes.h "usr/$libdir/libquorvan.a" \
           "usr/$libdir/cmake/quorvan/quorvanConfig.cmake" "usr/$libdir/pkgconfig/quorvan.pc"; do
    [ -f "$unpacked/$f" ] || { echo "the arm64 packages lack $f" >&2; exit 1; }
  done
  lintian --fail-on error,warning --display-info "$program_deb" "$dev_deb"
  echo "arm64 packages: $program_deb $dev_deb"
}

# The suites that decide the bytes: the cipher on every path against the reference and
# the frozen known answers, the file layout and its round trips, the library, the IV
# state files, the frozen file pair and the fuzz corpora's round trips.  Each must still
# name tests (a suite renamed would otherwise drop out unseen).
byte_suites=(compiled/path_test threaded_decryption key_setup_paths Constants Feistel FeistelKeyed
             RoundFunctions RoundKeyed RoundFixed KeySetup FillPermutation KnownAnswers Library
             FileLayout CounterIncrement IvState FrozenFile EncryptCommand DecryptCommand)
s390x_byte_tests() {
  local suite
  for suite in "${byte_suites[@]}"; do
    ctest --test-dir build-s390x -N -R "^$suite\\." | grep -q "^Total Tests: [1-9]" ||
      { echo "no test of the suite $suite: renamed?" >&2; exit 1; }
  done
  local IFS='|'
  ctest --test-dir build-s390x --output-on-failure --no-tests=error -j "$jobs" \
        -R "^(${byte_suites[*]})\\.|^fuzz_corpus_|^library_example\$"
}

timed "arm64 build" cross_build arm64 aarch64-linux-gnu
timed "arm64 suite" ctest --test-dir build-arm64 --output-on-failure --no-tests=error -j "$jobs"
timed "arm64 files" same_files_as_native arm64 aarch64-linux-gnu
timed "arm64 packages" arm64_packages

timed "s390x build" cross_build s390x s390x-linux-gnu
timed "s390x byte tests" s390x_byte_tests
timed "s390x files" same_files_as_native s390x s390x-linux-gnu
