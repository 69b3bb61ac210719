#!/usr/bin/env bash
# Old against new: "-c", a fresh "-d" (no temp.bin, no output yet), a steady "-d" (over
# its own temp.bin and output) and "-d f f" (the encrypted file decrypted over itself),
# for each binary given, interleaved binary by binary and round by round so that all see
# the same machine; median wall time of RUNS.  Then `strace -f -c` of each command and
# binary: the system calls made on the success path, by name, with their counts.
#
#   bench/ab_bench.sh path/to/old/quorvan path/to/new/quorvan
#
# Environment: SIZES (default "64M 1": sizes for head -c), RUNS (default 9), STRACE
# (default 1: 0 leaves the system call counts out).  Needs strace for those.
set -euo pipefail

# shellcheck source=bench/binaries.sh
. "$(dirname "$0")/binaries.sh"
sizes="${SIZES:-64M 1}"
runs="${RUNS:-9}"
do_strace="${STRACE:-1}"
key="bench-key-20-chars!!"

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvan-ab-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Runs the command after $1 in directory $1 with the key on standard input; prints its
# wall time in seconds.
timed() {
    local dir="$1" start end
    shift
    start=$(date +%s%N)
    (cd "$dir" && printf '%s\n' "$key" | "$@" >/dev/null)
    end=$(date +%s%N)
    awk -v ns="$((end - start))" 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

# Gets directory $1 ready for command $2 of binary $3; prints the arguments of the run.
prepare() {
    local dir="$1" command="$2" bin="$3"
    case "$command" in
        c) rm -f "$dir/out.enc" && echo "-c plain.bin out.enc" ;;
        fresh) rm -f "$dir/temp.bin" "$dir/out.txt" && echo "-d ref.enc out.txt" ;;
        steady)
            [ -e "$dir/out.txt" ] || (cd "$dir" && printf '%s\n' "$key" | "$bin" -d ref.enc out.txt >/dev/null)
            echo "-d ref.enc out.txt" ;;
        same) cp "$dir/ref.enc" "$dir/f.enc" && echo "-d f.enc f.enc" ;;
    esac
}

commands="c fresh steady same"
for size in $sizes; do
    : >"$work/results.txt"
    for i in "${!binaries[@]}"; do
        rm -rf "${work:?}/$i" && mkdir -p "$work/$i"
    done
    head -c "$size" /dev/urandom >"$work/0/plain.bin"
    # Every binary decrypts the same file, encrypted once by the first.
    (cd "$work/0" && printf '%s\n' "$key" | "${binaries[0]}" -c plain.bin ref.enc >/dev/null)
    for ((i = 1; i < ${#binaries[@]}; i++)); do
        cp "$work/0/plain.bin" "$work/0/ref.enc" "$work/$i/"
    done
    for ((round = 0; round < runs; round++)); do
        for command in $commands; do
            for i in "${!binaries[@]}"; do
                dir="$work/$i"
                read -r -a args <<<"$(prepare "$dir" "$command" "${binaries[$i]}")"
                echo "$command $i $(timed "$dir" "${binaries[$i]}" "${args[@]}")" >>"$work/results.txt"
            done
        done
    done
    echo "== $size, median of $runs (seconds)"
    printf '%-8s' "command"
    for i in "${!binaries[@]}"; do printf '  %-10s' "binary $i"; done
    echo
    for command in $commands; do
        printf '%-8s' "$command"
        for i in "${!binaries[@]}"; do
            printf '  %-10s' "$(awk -v c="$command" -v b="$i" '$1 == c && $2 == b { print $3 }' "$work/results.txt" |
                sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
        done
        echo
    done
    if [ "$do_strace" = 1 ]; then
        for command in $commands; do
            for i in "${!binaries[@]}"; do
                dir="$work/$i"
                read -r -a args <<<"$(prepare "$dir" "$command" "${binaries[$i]}")"
                (cd "$dir" && printf '%s\n' "$key" |
                    strace -f -c -o "$work/strace.$command.$i" "${binaries[$i]}" "${args[@]}" >/dev/null)
            done
            echo "-- $size $command: system calls by name, count for each binary"
            for i in "${!binaries[@]}"; do
                awk '$NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $NF != "syscall" { print $NF, $4 }' \
                    "$work/strace.$command.$i" | sort >"$work/calls.$command.$i"
            done
            join -a1 -a2 -e 0 -o 0,1.2,2.2 "$work/calls.$command.0" "$work/calls.$command.1" |
                awk '{ mark = ($2 == 0 && $3 > 0) ? "  NEW" : ""; printf "   %-18s %8s %8s%s\n", $1, $2, $3, mark }'
        done
    fi
done
