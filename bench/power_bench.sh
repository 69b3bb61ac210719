#!/usr/bin/env bash
# What the forced writes cost, for one or more quorvan binaries side by side (say the
# tree before them and after), interleaved binary by binary and round by round so that
# all see the same disk; medians of wall time.
#
#   bench/power_bench.sh path/to/quorvan [path/to/other/quorvan ...]
#
# Environment: ROUNDS (default 5), SMALL_RUNS (default 40: 1-byte runs per round and
# binary), BIG_MIB (default 512: the "-d f f" file), SCRATCH (default /var/tmp: where the
# files go; it must be a disk, not tmpfs, or nothing is forced).
#
# Measured, each in a directory of its own per binary:
# - "-c" of a 1-byte file beside existing state files, and a fresh "-d" of it (its
#   output and temp.bin removed first, untimed);
# - "-c" of a 64 MiB file, and a fresh "-d" of it;
# - "-d f f" of a BIG_MIB file: the ciphertext is copied to f and `sync` run first,
#   untimed, so the run starts with nothing dirty; after it `sync` is timed too, which
#   is the time the disk took to write what the run left in the page cache.
set -euo pipefail

# shellcheck source=bench/binaries.sh
. "$(dirname "$0")/binaries.sh"
rounds="${ROUNDS:-5}"
small_runs="${SMALL_RUNS:-40}"
big_mib="${BIG_MIB:-512}"
scratch="${SCRATCH:-/var/tmp}"
key="bench-key-20-chars!!"
if [ "$(stat -f -c %T "$scratch")" = tmpfs ]; then
    echo "$scratch is a tmpfs: nothing there reaches a disk; set SCRATCH" >&2
    exit 1
fi

work="$(mktemp -d "$scratch/quorvan-power-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '%s\n' "$key" >key.txt
printf 'x' >one.bin
head -c $((64 << 20)) /dev/urandom >mid.bin
head -c $((big_mib << 20)) /dev/urandom >big.bin
"${binaries[0]}" -c big.bin big.enc <key.txt >/dev/null
for i in "${!binaries[@]}"; do
    mkdir "b$i"
    (cd "b$i" && "${binaries[$i]}" -c ../one.bin one.enc <../key.txt >/dev/null &&
        "${binaries[$i]}" -c ../mid.bin mid.enc <../key.txt >/dev/null)
done
sync
: >times.txt

# Runs the rest of the line in the current directory and appends "$1 seconds" to
# times.txt (the directory above).
timed() {
    local what="$1" start end
    shift
    start=$EPOCHREALTIME
    "$@" <"$work/key.txt" >/dev/null
    end=$EPOCHREALTIME
    awk -v w="$what" -v a="$start" -v b="$end" 'BEGIN { printf "%s %.6f\n", w, b - a }' >>"$work/times.txt"
}

for round in $(seq "$rounds"); do
    for i in "${!binaries[@]}"; do
        q="${binaries[$i]}"
        cd "$work/b$i"
        for _ in $(seq "$small_runs"); do
            timed "$i c1" "$q" -c ../one.bin one.enc
            rm -f one.txt temp.bin
            timed "$i d1" "$q" -d one.enc one.txt
        done
        timed "$i c64" "$q" -c ../mid.bin mid.enc
        rm -f mid.txt temp.bin
        sync
        timed "$i d64" "$q" -d mid.enc mid.txt
        rm -f f temp.bin
        cp ../big.enc f
        sync
        timed "$i dff" "$q" -d f f
        start=$EPOCHREALTIME
        sync
        awk -v w="$i sync_after_dff" -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%s %.6f\n", w, b - a }' >>"$work/times.txt"
        rm -f f temp.bin
        cd "$work"
    done
    echo "round $round of $rounds done" >&2
done

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo "scratch: $scratch ($(df --output=source "$scratch" | tail -1), $(stat -f -c %T "$scratch")); rounds: $rounds, 1-byte runs: $((rounds * small_runs)) per binary"
printf '%-14s' "median"
for i in "${!binaries[@]}"; do printf ' %14s' "binary $i"; done
echo
for what in c1 d1 c64 d64 dff sync_after_dff; do
    printf '%-14s' "$what"
    for i in "${!binaries[@]}"; do
        value=$(awk -v k="$i $what" '$1 " " $2 == k { print $3 }' times.txt | median)
        if [ "$what" = c1 ] || [ "$what" = d1 ]; then
            printf ' %11.3f ms' "$(awk -v v="$value" 'BEGIN { print v * 1000 }')"
        else
            printf ' %12.3f s' "$value"
        fi
    done
    echo
done
for i in "${!binaries[@]}"; do echo "binary $i: ${binaries[$i]}"; done
