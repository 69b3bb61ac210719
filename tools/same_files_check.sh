#!/usr/bin/env bash
# Checks that another build of the program writes the very files the native one writes:
# inputs of several sizes are encrypted one after the other, each in a fresh directory of
# its own for each program, so that the IV state advances between them; after each run the
# output and both state files must be byte for byte the same.  Then each program decrypts
# what the other wrote, and both must give the input back.  The inputs reach past one
# chunk of the pipeline (2 MiB), where decryption spreads the work over threads.
#
# Usage: tools/same_files_check.sh NATIVE_PROGRAM WORK_DIR LABEL COMMAND...
#   NATIVE_PROGRAM  the native build's program (build/quorvan)
#   WORK_DIR        made afresh for the files of both
#   LABEL           how the other build is named in messages
#   COMMAND...      how the other build's program is started (an emulator and its
#                   program, say); the arguments follow it
set -euo pipefail

if [ "$#" -lt 4 ]; then
  echo "usage: tools/same_files_check.sh NATIVE_PROGRAM WORK_DIR LABEL COMMAND..." >&2
  exit 2
fi
native=$(realpath "$1")
work=$2
label=$3
shift 3
other=("$@")

rm -rf "$work"
mkdir -p "$work/native" "$work/other" "$work/in"
python3 - "$work/in" <<'PY'
import random, sys
generator = random.Random(2026)
for size in (0, 1, 31, 32, 33, 4097, 5 * 2**20 + 17):
    with open(f"{sys.argv[1]}/{size}", "wb") as f:
        f.write(generator.randbytes(size))
PY
key="Tq7#vL2pXw9!mZ4rB8nK"
mapfile -t sizes < <(ls "$work/in" | sort -n)
for size in "${sizes[@]}"; do
  (cd "$work/native" && "$native" -c "../in/$size" "$size.enc" <<<"$key" >/dev/null)
  (cd "$work/other" && "${other[@]}" -c "../in/$size" "$size.enc" <<<"$key" >/dev/null)
  for f in "$size.enc" counter.bin iv.bin; do
    cmp "$work/native/$f" "$work/other/$f" || { echo "$label wrote another $f after the $size-byte input" >&2; exit 1; }
  done
done
for size in "${sizes[@]}"; do
  (cd "$work/native" && "$native" -d "../other/$size.enc" "$size.back" <<<"$key" >/dev/null)
  (cd "$work/other" && "${other[@]}" -d "../native/$size.enc" "$size.back" <<<"$key" >/dev/null)
  cmp "$work/in/$size" "$work/native/$size.back"
  cmp "$work/in/$size" "$work/other/$size.back"
done
echo "$label: the same files as the native build for ${#sizes[@]} inputs, and each reads the other's"
