#!/usr/bin/env bash
# Lint over the project's own sources, as CI runs it:
#   1. clang-format --dry-run -Werror over every tracked C++ source and header: the
#      committed .clang-format must change nothing;
#   2. clang-tidy with the committed .clang-tidy (which turns every warning into an
#      error) over every tracked .cpp file that the build's compile_commands.json
#      compiles, in parallel.
#
# Usage: tools/lint.sh [BUILD_DIR]    (default: build; configure it first)
# Environment: LINT_JOBS (default: the number of processors), CLANG_FORMAT, CLANG_TIDY.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
jobs=${LINT_JOBS:-$(nproc)}
clang_format=${CLANG_FORMAT:-clang-format}
clang_tidy=${CLANG_TIDY:-clang-tidy}

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')
echo "lint: clang-format over ${#sources[@]} files"
format_status=0
"$clang_format" --dry-run -Werror "${sources[@]}" || format_status=$?

database="$build_dir/compile_commands.json"
if [ ! -f "$database" ]; then
    echo "lint: $database not found; configure $build_dir first" >&2
    exit 2
fi
# Only what the build compiles can be analysed; a tracked .cpp missing from the database
# (a target that an option turned off) is named and skipped.
mapfile -t compiled < <(python3 - "$database" <<'EOF'
import json, os, sys
for entry in json.load(open(sys.argv[1])):
    print(os.path.realpath(os.path.join(entry["directory"], entry["file"])))
EOF
)
declare -A in_database=()
for f in "${compiled[@]}"; do
    in_database["$f"]=1
done
units=()
for f in $(git ls-files -- '*.cpp'); do
    if [ -n "${in_database[$(realpath "$f")]:-}" ]; then
        units+=("$f")
    else
        echo "lint: $f is not in $database, not analysed"
    fi
done
echo "lint: clang-tidy over ${#units[@]} files, $jobs at a time"
tidy_status=0
# clang-tidy counts the warnings it suppressed in system headers on stderr; only the
# findings matter.  The database holds GCC's options: one that clang does not know
# (-fno-tree-ter, for the kernels' order) says nothing about the source.
printf '%s\0' "${units[@]}" | xargs -0 -P "$jobs" -n 1 "$clang_tidy" -p "$build_dir" --quiet \
    --extra-arg=-Wno-ignored-optimization-argument \
    2> >(grep -v -E '^[0-9]+ warnings? generated\.$' >&2) || tidy_status=$?
if [ "$format_status" -ne 0 ]; then
    echo "lint: clang-format would change the files named above" >&2
fi
if [ "$tidy_status" -ne 0 ]; then
    echo "lint: clang-tidy found the problems above" >&2
fi
if [ "$format_status" -ne 0 ] || [ "$tidy_status" -ne 0 ]; then
    exit 1
fi
echo "lint: clean"
