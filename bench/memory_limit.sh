#!/usr/bin/env bash
# The lowest address-space limit (ulimit -v, in MiB) under which `quorvan -c` and
# `quorvan -d` of a large file still complete and give the file back, on each core set
# asked for, with the peak resident memory (GNU time -v) of a run without a limit.
#
#   bench/memory_limit.sh [path/to/quorvan]      (default: build/quorvan)
#
# Environment: SIZE_MIB (default 512), CORE_SETS (default "0,1 all": taskset lists, "all"
# for every usable core), HIGH_MIB (default 1024: the limit the search starts under).
#
# A binary search over whole MiB between 1 MiB and HIGH_MIB: a limit "works" when both
# the run exits 0 and its output is right (the encryption is checked by decrypting it
# without a limit).  The decryption is fresh each time: no temp.bin, no output.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
quorvan="$(realpath "${1:-$here/build/quorvan}")"
size_mib="${SIZE_MIB:-512}"
core_sets="${CORE_SETS:-0,1 all}"
high_mib="${HIGH_MIB:-1024}"

[ -x "$quorvan" ] || { echo "no quorvan binary at $quorvan" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is missing: apt-get install time" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvan-memory-limit.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c "$((size_mib << 20))" /dev/urandom >plain.bin
printf '%s\n' "bench-key-20-chars!!" >key.txt
"$quorvan" -c plain.bin ref.enc <key.txt >/dev/null

# Runs quorvan on core set "$1" with the arguments after it, under a limit of "$LIMIT" MiB
# when set.
run_on() {
    local cores="$1"
    shift
    local pin=()
    [ "$cores" = all ] || pin=(taskset -c "$cores")
    "${pin[@]}" env LIMIT="${LIMIT:-}" bash -c '[ -z "$LIMIT" ] || ulimit -v "$((LIMIT << 10))"; exec "$@"' limit \
        "$quorvan" "$@" <key.txt >/dev/null 2>&1
}

# Whether command "$2" ("c" or "d") completes correctly on core set "$1" under "$LIMIT".
works() {
    local cores="$1" what="$2"
    rm -f out.enc out.dec back.dec temp.bin
    if [ "$what" = c ]; then
        run_on "$cores" -c plain.bin out.enc || return 1
        rm -f temp.bin
        LIMIT='' run_on all -d out.enc back.dec && cmp -s plain.bin back.dec
    else
        run_on "$cores" -d ref.enc out.dec && cmp -s plain.bin out.dec
    fi
}

lowest() {
    local cores="$1" what="$2" low=0 high="$high_mib" mid
    LIMIT="$high" works "$cores" "$what" || { echo "fails at ${high} MiB"; return; }
    while [ $((high - low)) -gt 1 ]; do
        mid=$(((low + high) / 2))
        if LIMIT="$mid" works "$cores" "$what"; then high=$mid; else low=$mid; fi
    done
    echo "$high"
}

peak_rss_mib() {
    local cores="$1" what="$2" pin=()
    [ "$cores" = all ] || pin=(taskset -c "$cores")
    rm -f out.enc out.dec temp.bin
    local args=(-c plain.bin out.enc)
    [ "$what" = c ] || args=(-d ref.enc out.dec)
    "${pin[@]}" /usr/bin/time -v -o time.txt "$quorvan" "${args[@]}" <key.txt >/dev/null
    awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' time.txt
}

echo "## Address-space limit: $size_mib MiB file"
echo
echo "quorvan: $quorvan; usable cores: $(nproc)"
echo
echo "| command | cores | lowest ulimit -v (MiB) | peak RSS without a limit (MiB) |"
echo "|---|---|---:|---:|"
for cores in $core_sets; do
    count=$cores
    [ "$cores" = all ] && count="all ($(nproc))"
    for what in c d; do
        LIMIT=''
        echo "| quorvan -$what | $count | $(lowest "$cores" "$what") | $(peak_rss_mib "$cores" "$what") |"
    done
done
