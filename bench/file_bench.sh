#!/usr/bin/env bash
# Whole-file timings: quorvan -c and -d against openssl enc -aes-256-cbc both ways and a
# plain cp of the same file, interleaved run by run so that all see the same machine
# state, reported as medians, with the peak resident memory of each (GNU time -v).
#
# Every command is timed twice per round: "fresh", in a directory without its outputs
# (and, for quorvan -d, without temp.bin), then "steady", run again in the directory its
# previous run left, as users decrypt again and again in one place.  The rounds run on
# every set of cores in CORE_SETS, then a 1-byte file goes each way beside cp of 1 byte.
# The last table of each set holds the ratios the targets speak of.
#
#   bench/file_bench.sh [path/to/quorvan]      (default: build/quorvan)
#
# Environment: SIZE_MIB (default 512), RUNS (default 3, at least 3), CORE_SETS (default
# "all 0,1 0": taskset lists, "all" for no restriction), KEEP_DIR (set: leave the
# scratch files).
#
# openssl derives its key with -pbkdf2 from a pass read on a pipe (-pass stdin), as
# quorvan reads its key; the derivation costs it a few milliseconds.  Both tools read and
# write files in a scratch directory under $TMPDIR (default /tmp): the figures are
# page-cache speeds, not disk speeds.  Needs GNU time (Debian package "time"), taskset
# (util-linux) and openssl.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
quorvan="$(realpath "${1:-$here/build/quorvan}")"
size_mib="${SIZE_MIB:-512}"
runs="${RUNS:-3}"
core_sets="${CORE_SETS-all 0,1 0}"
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
printf '%s\n' "$key" >key.txt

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

# Every command once, as `state` (fresh or steady), under `prefix` (empty or taskset).
commands() {
    local state="$1"
    shift
    local prefix=("$@")
    timed "cp-$state" /dev/null "${prefix[@]}" cp plain.bin copy.bin
    timed "quorvan-c-$state" key.txt "${prefix[@]}" "$quorvan" -c plain.bin q.enc
    timed "openssl-enc-$state" key.txt "${prefix[@]}" openssl enc -aes-256-cbc -pbkdf2 -pass stdin \
        -in plain.bin -out o.enc
    timed "quorvan-d-$state" key.txt "${prefix[@]}" "$quorvan" -d q.enc q.dec
    timed "openssl-dec-$state" key.txt "${prefix[@]}" openssl enc -d -aes-256-cbc -pbkdf2 -pass stdin \
        -in o.enc -out o.dec
    cmp -s plain.bin q.dec || { echo "quorvan did not give the file back" >&2; exit 1; }
    cmp -s plain.bin o.dec || { echo "openssl did not give the file back" >&2; exit 1; }
}

round() {
    rm -f copy.bin q.enc q.dec o.enc o.dec temp.bin iv.bin counter.bin
    commands fresh "$@"
    commands steady "$@"
}

# The median of the numbers on standard input.
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Field `2` (seconds) or `3` (peak KiB) of every result line labelled `1`.
column_of() { awk -v l="$1" -v f="$2" '$1 == l { print $f }' results.txt; }
median_of() { column_of "$1" 2 | median; }

# Medians over the rounds: seconds, MB/s (10^6 bytes), highest peak MiB, every run; then
# the ratios.
report() {
    echo
    echo "### $1"
    echo
    echo "| command | median s | MB/s | peak RSS MiB | runs (s) |"
    echo "|---|---:|---:|---:|---|"
    local state label med peak runs_list
    for state in fresh steady; do
        for label in quorvan-c openssl-enc quorvan-d openssl-dec cp; do
            med=$(median_of "$label-$state")
            peak=$(column_of "$label-$state" 3 | sort -g | tail -1)
            runs_list=$(column_of "$label-$state" 2 | awk '{ printf "%s%.3f", (NR > 1 ? " " : ""), $1 }')
            awk -v l="$label, $state" -v t="$med" -v b="$bytes" -v p="$peak" -v r="$runs_list" \
                'BEGIN { printf "| %s | %.3f | %.0f | %.1f | %s |\n", l, t, b / t / 1e6, p / 1024, r }'
        done
    done
    echo
    echo "| ratio of medians | fresh | steady |"
    echo "|---|---:|---:|"
    ratio_row "quorvan -d / cp (time)" quorvan-d cp
    ratio_row "openssl -d / quorvan -d (speed-up)" openssl-dec quorvan-d
    ratio_row "openssl enc / quorvan -c (speed-up)" openssl-enc quorvan-c
}

ratio_row() {
    local what="$1" top="$2" bottom="$3"
    awk -v w="$what" -v a="$(median_of "$top-fresh")" -v b="$(median_of "$bottom-fresh")" \
        -v c="$(median_of "$top-steady")" -v d="$(median_of "$bottom-steady")" \
        'BEGIN { printf "| %s | %.2f | %.2f |\n", w, a / b, c / d }'
}

echo "## File benchmark: $size_mib MiB, $runs interleaved rounds"
echo
echo "quorvan: $quorvan"
echo "openssl: $(openssl version)"
echo "usable cores: $(nproc)"

for cores in $core_sets; do
    : >results.txt
    if [ "$cores" = all ]; then
        for _ in $(seq "$runs"); do round; done
        report "All cores ($(nproc))"
    else
        for _ in $(seq "$runs"); do round taskset -c "$cores"; done
        report "Cores $cores (taskset -c $cores)"
    fi
done

# A 1-byte file, whole process each way, fresh and again in place, beside cp of 1 byte.
printf 'x' >one.bin
: >results.txt
for _ in $(seq "$((runs * 5))"); do
    rm -f one.copy one.enc one.dec temp.bin
    for state in fresh steady; do
        timed "cp-$state" /dev/null cp one.bin one.copy
        timed "quorvan-c-$state" key.txt "$quorvan" -c one.bin one.enc
        timed "quorvan-d-$state" key.txt "$quorvan" -d one.enc one.dec
        cmp -s one.bin one.dec || { echo "quorvan did not give the 1-byte file back" >&2; exit 1; }
    done
done
echo
echo "### 1-byte file, whole process ($((runs * 5)) runs each)"
echo
echo "| command | fresh median ms | steady median ms |"
echo "|---|---:|---:|"
for label in cp quorvan-c quorvan-d; do
    awk -v l="$label" -v f="$(median_of "$label-fresh")" -v s="$(median_of "$label-steady")" \
        'BEGIN { printf "| %s | %.2f | %.2f |\n", l, f * 1000, s * 1000 }'
done
