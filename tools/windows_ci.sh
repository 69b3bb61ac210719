#!/usr/bin/env bash
# The Windows stage of CI, run by .ci/run after the cross stage: 64-bit Windows built with
# Debian's MinGW-w64 (cmake/toolchains/x86_64-w64-mingw32.cmake) and run under wine.
#   build     warnings as errors, GTest built for the target from Debian's sources
#   suite     every test program under wine, the checks of the objects and the program
#             among them (no aligned 256-bit move that may meet the stack, Windows' own
#             DLLs only); a test that wine cannot serve skips and says why, and each
#             suite the Windows build must have has to name tests still; the console
#             tests, on a pseudo-terminal where wine gives them a console, must all run
#   files     the same files and state files as the native build over a range of sizes,
#             and each reads the other's
#   packages  the zip holds what it should and its program runs; the installer, run
#             silently, installs into Program Files and puts quorvan on the PATH, where
#             cmd finds it; its uninstaller, run silently, leaves nothing behind
# It installs nothing (.ci/run does: g++-mingw-w64-x86-64-posix, wine64, nsis, unzip,
# mandoc).  wine runs in a prefix of its own in a temporary folder, with one wineserver
# kept running for the stage (a cold start takes seconds, a warm one a fraction), stopped
# and removed at the end whatever happens.  Each step prints how long it took.
#
# Usage: tools/windows_ci.sh NATIVE_BUILD JOBS
#   NATIVE_BUILD  a native build directory holding the program (build/quorvan)
#   JOBS          compilers and tests at once
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$#" -ne 2 ]; then
  echo "usage: tools/windows_ci.sh NATIVE_BUILD JOBS" >&2
  exit 2
fi
native=$(realpath "$1/quorvan")
jobs=$2
[ -x "$native" ] || { echo "no native program in $1" >&2; exit 1; }
build=build-win64

# Debian's wine64 alone has its programs in /usr/lib/wine; the wine package adds them to
# the PATH.
find_wine_program() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null; then
      command -v "$name"
      return
    fi
    if [ -x "/usr/lib/wine/$name" ]; then
      echo "/usr/lib/wine/$name"
      return
    fi
  done
  echo "no $1 found (Debian package wine64)" >&2
  exit 1
}
# wine converts file names for Linux in the locale's character set, which is ASCII alone
# in a bare environment (no LANG): C.UTF-8, in every Debian libc, is set for wine alone.
# The suite's wine gets it from the toolchain's emulator; the suite runs without the
# caller's locale, so that a build whose emulator lost it fails here on any machine.
wine=(env LC_ALL=C.UTF-8 "$(find_wine_program wine wine64)")
wineserver=(env LC_ALL=C.UTF-8 "$(find_wine_program wineserver wineserver64)")

WINEPREFIX=$(mktemp -d /tmp/quorvan-wine-XXXXXX)
export WINEPREFIX WINEDEBUG=-all
stop_wine() {
  "${wineserver[@]}" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT

timed() {
  local what=$1 start=$SECONDS
  shift
  "$@"
  echo "windows stage: $what took $((SECONDS - start)) s"
}

start_wine() {
  # The server first, kept until -k; then wineboot makes the prefix, which needs no
  # display.
  "${wineserver[@]}" -p
  "${wine[@]}" wineboot --init </dev/null >/dev/null 2>&1
}

cross_build() {
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake \
        -DQUORVAN_WERROR=ON -DQUORVAN_BUILD_BENCH=OFF
  cmake --build "$build" -j "$jobs"
}

# Suites the Windows build must have: the cipher's paths, the commands end to end, the
# Windows files and console, the runs ended outright.  A list that a merge or a rename
# drops would otherwise leave the stage green on fewer tests.
windows_suites=(compiled/path_test KnownAnswers Library FileLayout IvState EncryptCommand DecryptCommand
                Commands Concurrency Names KilledOutright WindowsNames WindowsLocks WindowsTemp
                WindowsLinks WindowsOutputs WindowsRefusedOutputs WindowsSizes WindowsArguments ConsoleEvents)
windows_checks=(cipher_objects_keep_no_aligned_vector_moves vector_moves_check_refuses_aligned_stack_moves
                program_imports_only_windows_dlls import_check_refuses_a_dll_windows_lacks)

# Runs a command without the caller's locale, as a bare environment starts it.
without_locale() {
  (
    unset LANG LANGUAGE "${!LC_@}"
    exec "$@"
  )
}

suite() {
  local suite check
  for suite in "${windows_suites[@]}"; do
    ctest --test-dir "$build" -N -R "^$suite\\." | grep -q "^Total Tests: [1-9]" ||
      { echo "no test of the suite $suite in the Windows build: renamed or dropped?" >&2; exit 1; }
  done
  for check in "${windows_checks[@]}"; do
    ctest --test-dir "$build" -N -R "^$check\$" | grep -q "^Total Tests: 1" ||
      { echo "the Windows build has no test $check" >&2; exit 1; }
  done
  without_locale ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
  console_suite
}

# The console tests need a console, which wine gives a program only when its standard
# input is a terminal: ctest starts them on a pseudo-terminal of their own
# (tools/on_terminal.py), so the suite above ran them.  Each of them must have run and
# passed; a machine that has no pseudo-terminal to give says so and leaves them skipped.
console_suite() {
  if ! python3 -c 'import os; os.openpty()' 2>/dev/null; then
    echo "no pseudo-terminal here: the console tests stay skipped"
    return
  fi
  local log
  log=$(mktemp)
  without_locale ctest --test-dir "$build" --output-on-failure --no-tests=error -R '^ConsoleEvents\.' \
    </dev/null >"$log" 2>&1 ||
    { cat "$log"; rm -f "$log"; exit 1; }
  if grep -q "Skipped" "$log"; then
    cat "$log"
    rm -f "$log"
    echo "console tests skipped on a pseudo-terminal" >&2
    exit 1
  fi
  grep "tests passed" "$log"
  rm -f "$log"
}

files() {
  tools/same_files_check.sh "$native" "$build/same-files" win64 "${wine[@]}" "$(realpath "$build/quorvan.exe")"
}

# The registry value of the PATH that every new process of the prefix starts with.
system_path() {
  "${wine[@]}" reg query 'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment' /v PATH </dev/null |
    tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]* *//p'
}

packages() {
  (cd "$build" && rm -f quorvan-*-win64.zip quorvan-*-win64.exe && cpack)
  local version zip installer
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
  zip="$build/quorvan-$version-win64.zip"
  installer="$build/quorvan-$version-win64.exe"
  [ -f "$zip" ] && [ -f "$installer" ] || { echo "cpack made no zip and installer for $version" >&2; exit 1; }

  # The zip: its files, and its program standing alone where it was unpacked.
  local listing unpacked="$build/zip-check" top="quorvan-$version-win64"
  listing=$(unzip -Z1 "$zip")
  for f in bin/quorvan.exe README.md LICENSE.txt quorvan.html FORMAT.md; do
    grep -qx "$top/$f" <<<"$listing" || { echo "$zip lacks $f:" >&2; echo "$listing" >&2; exit 1; }
  done
  rm -rf "$unpacked"
  unzip -q "$zip" -d "$unpacked"
  grep -q "<html" "$unpacked/$top/quorvan.html" || { echo "the zip's manual is no HTML" >&2; exit 1; }
  tools/check_imports.sh "$(sed -n 's/^CMAKE_OBJDUMP:[A-Z]*=//p' "$build/CMakeCache.txt")" \
      "$unpacked/$top/bin/quorvan.exe"
  "${wine[@]}" "$unpacked/$top/bin/quorvan.exe" -h </dev/null | grep -q "Quorvan Block Cipher" ||
    { echo "the zip's program does not run" >&2; exit 1; }

  # The installer, silently, then the program by its name alone, as cmd finds it on the
  # PATH that the installer set; then the uninstaller, silently.
  local program_files="$WINEPREFIX/drive_c/Program Files/quorvan" before after
  before=$(system_path)
  "${wine[@]}" "$installer" /S </dev/null
  [ -x "$program_files/bin/quorvan.exe" ] || { echo "the installer put no quorvan.exe into Program Files" >&2; exit 1; }
  grep -qF 'C:\Program Files\quorvan\bin' <<<"$(system_path)" ||
    { echo "the installer left the PATH as $(system_path)" >&2; exit 1; }
  "${wine[@]}" cmd /c "quorvan -h" </dev/null | grep -q "Quorvan Block Cipher" ||
    { echo "cmd does not find the installed quorvan on the PATH" >&2; exit 1; }
  # The uninstaller copies itself away and returns at once; its copy removes the folder.
  "${wine[@]}" "$program_files/Uninstall.exe" /S </dev/null
  local waited=0
  while [ -e "$program_files" ] && [ "$waited" -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  [ ! -e "$program_files" ] || { echo "the uninstaller left $(find "$program_files")" >&2; exit 1; }
  after=$(system_path)
  [ "$after" = "$before" ] || { echo "the uninstaller left the PATH as $after, not $before" >&2; exit 1; }
  if "${wine[@]}" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\quorvan' </dev/null >/dev/null 2>&1; then
    echo "the uninstaller left its registry entry" >&2
    exit 1
  fi
  local left
  # The tests' scratch folders in the prefix's temporary folder are theirs, not the
  # installer's.
  left=$(find "$WINEPREFIX/drive_c" -path '*/Temp' -prune -o -iname '*quorvan*' -print)
  [ -z "$left" ] || { echo "the uninstaller left $left" >&2; exit 1; }
  echo "win64 packages: $zip $installer"
}

timed "wine start" start_wine
timed "win64 build" cross_build
timed "win64 suite" suite
timed "win64 files" files
timed "win64 packages" packages
