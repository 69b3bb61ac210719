#!/usr/bin/env bash
# Builds the consumer project tests/installed_library against an installed quorvan, from
# a copy outside the source tree, both ways a project would: CMake's
# find_package(quorvan CONFIG REQUIRED) and `pkg-config --cflags --libs quorvan`; then
# runs both builds on the frozen sample pair.
#
# Usage: tools/check_installed_library.sh [--moved] PREFIX
#   PREFIX   the install prefix (`cmake --install BUILD --prefix PREFIX`)
#   --moved  the files were unpacked under PREFIX but name another prefix (the Debian
#            package's pkg-config file names /usr): pkg-config is told PREFIX instead
# Environment: CXX (default c++), PKG_CONFIG (default pkg-config).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

moved=
if [ "${1:-}" = "--moved" ]; then
    moved=1
    shift
fi
if [ "$#" -ne 1 ]; then
    echo "usage: tools/check_installed_library.sh [--moved] PREFIX" >&2
    exit 2
fi
prefix=$(realpath "$1")
cxx=${CXX:-c++}
pkg_config=${PKG_CONFIG:-pkg-config}

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvan-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/tests/installed_library" "$work/project"
samples=("$source_dir/tests/data/frozen_plain.bin" "$source_dir/tests/data/frozen_cipher.bin")

echo "consumer: find_package(quorvan) from $prefix"
cmake -S "$work/project" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    >"$work/configure.log" || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
"$work/cmake-build/consumer" "${samples[@]}"

pc_options=()
if [ -n "$moved" ]; then
    pc_options=(--define-variable=prefix="$prefix")
fi
# lib/pkgconfig or lib/<multiarch>/pkgconfig, as GNUInstallDirs chose.
pc_file=$(find "$prefix" -path '*/pkgconfig/quorvan.pc' | head -n 1)
[ -n "$pc_file" ] || { echo "consumer: no pkgconfig/quorvan.pc under $prefix" >&2; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc_file")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
flags=$("$pkg_config" "${pc_options[@]}" --cflags --libs quorvan)
echo "consumer: $cxx -std=c++20 consumer.cpp $flags"
# shellcheck disable=SC2086  # the flags are words for the compiler
"$cxx" -std=c++20 -o "$work/consumer-pc" "$work/project/consumer.cpp" $flags
"$work/consumer-pc" "${samples[@]}"
echo "consumer: both builds reproduce the frozen sample"
