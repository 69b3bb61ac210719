#!/usr/bin/env bash
# Whole-file timings: quorvan -c and -d against openssl enc -aes-256-cbc both ways and a
# plain cp of the same file, interleaved run by run so that all see the same machine
# state, reported as medians, with the peak resident memory of each (GNU time -v).
# Then the same on two cores only (taskset -c 0,1), and a 1-byte file each way.
#
#   bench/file_bench.sh [path/to/quorvan]      (default: build/quorvan)
#
# Environment: SIZE_MIB (default 512), RUNS (default 3, at least 3), TWO_CORES (default
# "0,1"; empty skips the two-core run), KEEP_DIR (set: leave the scratch files).
#
# openssl derives its key with -pbkdf2 from a pass read on a pipe (-pass stdin), as
# quorvan reads its key; the derivation costs it a few milliseconds.  Both tools read and
# write files in a scratch directory under $TMPDIR (default /tmp): the figures are
# page-cache speeds, not disk speeds.  Needs GNU time (Debian package "time") and
# taskset (util-linux).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
quorvan="$(realpath "${1:-$here/build/quorvan}")"
size_mib="${SIZE_MIB:-512}"
runs="${RUNS:-3}"
two_cores="${TWO_CORES-0,1}"
key="bench-key-20-chars!!"

[ -x "$quorvan" ] || { echo "no quorvan binary at $quorvan" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is missing: apt-get install time" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is missing" >&2; exit 1; }
[ "$runs" -ge 3 ] || { echo "RUNS must be at least 3" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvan-file-bench.XXXXXX")"
cleanup() { [ -n "${KEEP_DIR:-}" ] || rm -rf "$work"; }
trap cleanup EXIT
cd "$work"

head -c "$((size_mib << 20))" /dev/urandom >plain.bin
bytes=$(stat -c %s plain.bin)

# Runs one timed command: "$1" is a label, "$2" the file fed on standard input, the rest
# the command.  Appends "label seconds peak_kib" to results.txt.
timed() {
    local label="$1" stdin_file="$2"
    shift 2
    local start end
    start=$(date +%s%N)
    /usr/bin/time -v -o time.txt "$@" <"$stdin_file" >/dev/null
    end=$(date +%s%N)
    local peak
    peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' time.txt)
    echo "$label $(awk -v ns="$((end - start))" 'BEGIN {printf "%.4f", ns / 1e9}') $peak" >>results.txt
}

printf '%s\n' "$key" >key.txt

# One interleaved round of every command, with `prefix` (empty or a taskset call).
round() {
    local prefix=("$@")
    rm -f copy.bin q.enc q.dec o.enc o.dec temp.bin
    timed "cp" /dev/null "${prefix[@]}" cp plain.bin copy.bin
    timed "quorvan-c" key.txt "${prefix[@]}" "$quorvan" -c plain.bin q.enc
    timed "openssl-enc" key.txt "${prefix[@]}" openssl enc -aes-256-cbc -pbkdf2 -pass stdin -in plain.bin -out o.enc
    rm -f temp.bin
    timed "quorvan-d" key.txt "${prefix[@]}" "$quorvan" -d q.enc q.dec
    timed "openssl-dec" key.txt "${prefix[@]}" openssl enc -d -aes-256-cbc -pbkdf2 -pass stdin -in o.enc -out o.dec
    cmp -s plain.bin q.dec || { echo "quorvan did not give the file back" >&2; exit 1; }
    cmp -s plain.bin o.dec || { echo "openssl did not give the file back" >&2; exit 1; }
}

# The median of the numbers on standard input.
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Field `2` (seconds) or `3` (peak KiB) of every result line labelled `1`.
column_of() { awk -v l="$1" -v f="$2" '$1 == l { print $f }' results.txt; }

# Medians over the rounds: seconds, MB/s (10^6 bytes), highest peak MiB, every run.
report() {
    echo
    echo "### $1"
    echo
    echo "| command | median s | MB/s | peak RSS MiB | runs (s) |"
    echo "|---|---:|---:|---:|---|"
    local label med peak runs_list
    for label in quorvan-c openssl-enc quorvan-d openssl-dec cp; do
        med=$(column_of "$label" 2 | median)
        peak=$(column_of "$label" 3 | sort -g | tail -1)
        runs_list=$(column_of "$label" 2 | awk '{ printf "%s%.3f", (NR > 1 ? " " : ""), $1 }')
        awk -v l="$label" -v t="$med" -v b="$bytes" -v p="$peak" -v r="$runs_list" \
            'BEGIN { printf "| %s | %.3f | %.0f | %.1f | %s |\n", l, t, b / t / 1e6, p / 1024, r }'
    done
}

echo "## File benchmark: $size_mib MiB, $runs interleaved rounds"
echo
echo "quorvan: $quorvan"
echo "openssl: $(openssl version)"
echo "usable cores: $(nproc)"

: >results.txt
for _ in $(seq "$runs"); do round; done
report "All cores ($(nproc))"

if [ -n "$two_cores" ]; then
    : >results.txt
    for _ in $(seq "$runs"); do round taskset -c "$two_cores"; done
    report "Two cores (taskset -c $two_cores)"
fi

# A 1-byte file, whole process each way.
printf 'x' >one.bin
: >results.txt
for _ in $(seq "$((runs * 3))"); do
    rm -f one.enc one.dec temp.bin
    timed "tiny-c" key.txt "$quorvan" -c one.bin one.enc
    timed "tiny-d" key.txt "$quorvan" -d one.enc one.dec
    cmp -s one.bin one.dec || { echo "quorvan did not give the 1-byte file back" >&2; exit 1; }
done
echo
echo "### 1-byte file, whole process ($((runs * 3)) runs each)"
echo
echo "| command | median ms | max ms |"
echo "|---|---:|---:|"
for label in tiny-c tiny-d; do
    med=$(column_of "$label" 2 | median)
    worst=$(column_of "$label" 2 | sort -g | tail -1)
    awk -v l="quorvan -${label#tiny-}" -v m="$med" -v w="$worst" \
        'BEGIN { printf "| %s | %.1f | %.1f |\n", l, m * 1000, w * 1000 }'
done
