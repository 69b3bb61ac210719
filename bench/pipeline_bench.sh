#!/usr/bin/env bash
# Whole-file "-c" and fresh "-d" (no temp.bin, no output yet) of one or more quorvan
# binaries side by side, on several core sets, interleaved binary by binary and round by
# round so that all see the same machine state; medians, with the peak resident memory
# (GNU time -v).  Then a 1-byte file each way.  For comparing two trees of the program.
# The figures are page-cache speeds: the files are in a scratch directory under $TMPDIR.
#
#   bench/pipeline_bench.sh path/to/quorvan [path/to/other/quorvan ...]
#
# Environment: SIZE_MIB (default 512), RUNS (default 5), CORE_SETS (default "all 0,1 0":
# taskset lists, "all" for every usable core).
set -euo pipefail

# shellcheck source=bench/binaries.sh
. "$(dirname "$0")/binaries.sh"
size_mib="${SIZE_MIB:-512}"
runs="${RUNS:-5}"
core_sets="${CORE_SETS:-all 0,1 0}"
[ -x /usr/bin/time ] || { echo "GNU time is missing: apt-get install time" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvan-pipeline-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c "$((size_mib << 20))" /dev/urandom >plain.bin
printf 'x' >one.bin
printf '%s\n' "bench-key-20-chars!!" >key.txt
# Decryption reads a file encrypted once up front: one just written reads slower for a
# while, even after a sync, which would charge the decryption for the encryption.
"${binaries[0]}" -c plain.bin ref.enc <key.txt >/dev/null

# Appends "label seconds peak_kib" to results.txt for one run of the command after $1.
timed() {
    local label="$1" start end
    shift
    start=$(date +%s%N)
    /usr/bin/time -v -o time.txt "$@" <key.txt >/dev/null
    end=$(date +%s%N)
    echo "$label $(awk -v ns="$((end - start))" 'BEGIN { printf "%.4f", ns / 1e9 }') \
$(awk -F': ' '/Maximum resident set size/ { print $2 }' time.txt)" >>results.txt
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
column_of() { awk -v l="$1" -v f="$2" '$1 == l { print $f }' results.txt; }

echo "## Pipeline benchmark: $size_mib MiB, $runs interleaved rounds, usable cores $(nproc)"
for i in "${!binaries[@]}"; do
    echo "- binary $i: ${binaries[$i]}"
done
echo
echo "| cores | command | binary | median s | MB/s | peak RSS MiB | runs (s) |"
echo "|---|---|---:|---:|---:|---:|---|"
for cores in $core_sets; do
    pin=()
    [ "$cores" = all ] || pin=(taskset -c "$cores")
    : >results.txt
    for _ in $(seq "$runs"); do
        for i in "${!binaries[@]}"; do
            # Every large run starts with no dirty pages left by the one before (sync, not
            # timed), so that none pays for another's writeback.
            rm -f q.enc q.dec temp.bin
            sync
            timed "c$i" "${pin[@]}" "${binaries[$i]}" -c plain.bin q.enc
            rm -f temp.bin
            sync
            timed "d$i" "${pin[@]}" "${binaries[$i]}" -d ref.enc q.dec
            cmp -s plain.bin q.dec || { echo "binary $i did not decrypt the file" >&2; exit 1; }
            rm -f q.dec temp.bin
            "${binaries[$i]}" -d q.enc q.dec <key.txt >/dev/null
            cmp -s plain.bin q.dec || { echo "binary $i did not encrypt the file" >&2; exit 1; }
        done
    done
    for what in c d; do
        for i in "${!binaries[@]}"; do
            med=$(column_of "$what$i" 2 | median)
            peak=$(column_of "$what$i" 3 | sort -g | tail -1)
            list=$(column_of "$what$i" 2 | awk '{ printf "%s%.3f", (NR > 1 ? " " : ""), $1 }')
            awk -v c="$cores" -v w="$what" -v i="$i" -v t="$med" -v b="$((size_mib << 20))" -v p="$peak" \
                -v r="$list" 'BEGIN { printf "| %s | -%s | %d | %.3f | %.0f | %.1f | %s |\n", c, w, i, t,
                b / t / 1e6, p / 1024, r }'
        done
    done
done

: >results.txt
for _ in $(seq "$((runs * 3))"); do
    for i in "${!binaries[@]}"; do
        rm -f one.enc one.dec temp.bin
        timed "c$i" "${binaries[$i]}" -c one.bin one.enc
        timed "d$i" "${binaries[$i]}" -d one.enc one.dec
        cmp -s one.bin one.dec || { echo "binary $i did not give the 1-byte file back" >&2; exit 1; }
    done
done
echo
echo "1-byte file, all cores, $((runs * 3)) runs each:"
echo
echo "| command | binary | median ms | max ms | peak RSS MiB |"
echo "|---|---:|---:|---:|---:|"
for what in c d; do
    for i in "${!binaries[@]}"; do
        med=$(column_of "$what$i" 2 | median)
        worst=$(column_of "$what$i" 2 | sort -g | tail -1)
        peak=$(column_of "$what$i" 3 | sort -g | tail -1)
        awk -v w="$what" -v i="$i" -v m="$med" -v x="$worst" -v p="$peak" \
            'BEGIN { printf "| -%s | %d | %.1f | %.1f | %.1f |\n", w, i, m * 1000, x * 1000, p / 1024 }'
    done
done
