#!/usr/bin/env bash
# "-d" where a busy machine used to slow it down, for one or more quorvan binaries side
# by side (say the tree before a change and after it), interleaved binary by binary and
# round by round so that all see the same machine; best of RUNS, with wall, user and
# system time and context switches (GNU time).
#
#   bench/busy_bench.sh path/to/quorvan [path/to/other/quorvan ...]
#
# Environment: SIZE_MIB (default 512), RUNS (default 5), PARTS (default "sequence load
# slow": which parts run), SCRATCH (default $TMPDIR or /tmp: where the files go).
#
# The parts:
# - sequence: the interleaved sequence users and benchmarks run.  Each round, in one
#   directory per binary: "-c" of the file, `openssl enc -aes-256-cbc` of it, temp.bin
#   and the output removed, `sync`, a fresh "-d", a steady "-d" (again over its own
#   output and temp.bin), `openssl enc -d`, then `cp` of the file twice.  On all cores,
#   then under `taskset -c 0,1` and `taskset -c 0`; then 1-byte files.
# - load: a fresh and a steady "-d" on all cores and on cores 0,1 while CPU-bound
#   processes (shell loops) run on half of the cores (the upper half, one pinned to each,
#   so that cores 0 and 1 stay free) and then on every core.
# - slow: a fresh "-d" whose writers are slow: into an ext4 file system on a loop device
#   over a file of the scratch directory with direct I/O, whose dirty page cache is held
#   to 16 MiB (the device's strict_limit and max_bytes), so that every write waits for
#   the disk.  Needs root (losetup, mkfs.ext4, mount); skipped without it.  Where perf
#   runs, one more run per binary is profiled (perf record -g, 2 kHz) and its samples are
#   split into the decryption (the cipher's kernels), the copies (everything under a
#   read or write system call, the page-cache work included) and everything else.
#
# Needs GNU time (Debian package "time"), taskset (util-linux) and openssl.
set -euo pipefail

# shellcheck source=bench/binaries.sh
. "$(dirname "$0")/binaries.sh"
size_mib="${SIZE_MIB:-512}"
runs="${RUNS:-5}"
parts="${PARTS:-sequence load slow}"
cores=$(nproc)
key="bench-key-20-chars!!"
[ -x /usr/bin/time ] || { echo "GNU time is missing: apt-get install time" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is missing" >&2; exit 1; }

work="$(mktemp -d "${SCRATCH:-${TMPDIR:-/tmp}}/quorvan-busy-bench.XXXXXX")"
hogs=()
loop_device=""
cleanup() {
    local pid
    for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
    if [ -n "$loop_device" ]; then
        umount "$work/slow" 2>/dev/null || true
        losetup -d "$loop_device" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
head -c "$((size_mib << 20))" /dev/urandom >plain.bin
printf 'x' >one.bin
printf '%s\n' "$key" >key.txt
"${binaries[0]}" -c plain.bin ref.enc <key.txt >/dev/null
: >results.txt

# Runs the command after $1 with key.txt on standard input, and appends
# "label wall user system voluntary involuntary" to results.txt.
# The wall time is taken around GNU time, whose own has 10 ms steps.
timed() {
    local label="$1" start end
    shift
    start=$(date +%s%N)
    /usr/bin/time -f "%U %S %w %c" -o "$work/time.txt" "$@" <"$work/key.txt" >/dev/null
    end=$(date +%s%N)
    echo "$label $(awk -v ns="$((end - start))" 'BEGIN { printf "%.4f", ns / 1e9 }') $(tail -1 "$work/time.txt")" \
        >>"$work/results.txt"
}

# The best (lowest) wall time of label $1, with the user, system and switch counts of
# that run, as a table row after the cells in $2.
best_row() {
    awk -v l="$1" -v cells="$2" '$1 == l && (best == "" || $2 < best) { best = $2; row = $0 }
        END { if (row == "") { print cells " | | | | |"; exit }
              split(row, f, " "); printf "%s | %.3f | %.2f | %.2f | %d |\n", cells, f[2], f[3], f[4], f[5] + f[6] }' \
        results.txt
}
best_of() { awk -v l="$1" '$1 == l && (b == "" || $2 < b) { b = $2 } END { print b }' results.txt; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }

# A fresh "-d" of ../ref.enc into q.dec in the current directory, timed as label $1, by
# binary $2 under the command prefix after it; checked.
fresh_decryption() {
    local label="$1" i="$2"
    shift 2
    rm -f temp.bin q.dec
    sync
    timed "$label" "$@" "${binaries[$i]}" -d ../ref.enc q.dec
    cmp -s ../plain.bin q.dec || { echo "binary $i did not give the file back" >&2; exit 1; }
}

pin_for() { [ "$1" = all ] && echo "" || echo "taskset -c $1"; }

# --- The interleaved sequence ---------------------------------------------------------

sequence_round() {
    local set="$1" i="$2" pin
    read -ra pin <<<"$(pin_for "$set")"
    local q="${binaries[$i]}" tag="$set.$i"
    mkdir -p "seq$i"
    (
        cd "seq$i"
        timed "$tag.c" "${pin[@]}" "$q" -c ../plain.bin q.enc
        timed "$tag.openssl-enc" "${pin[@]}" openssl enc -aes-256-cbc -pbkdf2 -pass stdin -in ../plain.bin -out o.enc
        rm -f temp.bin q.dec o.dec copy1 copy2
        sync
        timed "$tag.d-fresh" "${pin[@]}" "$q" -d q.enc q.dec
        timed "$tag.d-steady" "${pin[@]}" "$q" -d q.enc q.dec
        timed "$tag.openssl-dec" "${pin[@]}" openssl enc -d -aes-256-cbc -pbkdf2 -pass stdin -in o.enc -out o.dec
        timed "$tag.cp1" "${pin[@]}" cp ../plain.bin copy1
        timed "$tag.cp2" "${pin[@]}" cp ../plain.bin copy2
        cmp -s ../plain.bin q.dec || { echo "binary $i did not give the file back" >&2; exit 1; }
        cmp -s ../plain.bin o.dec || { echo "openssl did not give the file back" >&2; exit 1; }
    )
    # The two copies of one round together, for the ratio.
    awk -v t="$tag" '$1 == t ".cp1" { a = $2 } $1 == t ".cp2" { b = $2 } END { print t ".cp-both", a + b, 0, 0, 0, 0 }' \
        <(grep -E "^$tag\.cp[12] " results.txt | tail -2) >>results.txt
}

sequence_report() {
    echo
    echo "### The interleaved sequence ($size_mib MiB, best of $runs rounds)"
    echo
    echo "| cores | binary | step | best s | user s | system s | context switches |"
    echo "|---|---:|---|---:|---:|---:|---:|"
    local set i step
    for set in all 0,1 0; do
        for i in "${!binaries[@]}"; do
            for step in c openssl-enc d-fresh d-steady openssl-dec cp1 cp2; do
                best_row "$set.$i.$step" "| $set | $i | $step"
            done
        done
    done
    echo
    echo "| binary | cores | fresh -d / two cp (at most 1) | openssl -d / fresh -d (at least 2) | fresh -d, all / 2 cores (at most 1) | steady -d, all / 2 cores |"
    echo "|---:|---|---:|---:|---:|---:|"
    for i in "${!binaries[@]}"; do
        for set in all 0,1 0; do
            local fresh steady
            fresh=$(best_of "$set.$i.d-fresh")
            steady=$(best_of "$set.$i.d-steady")
            echo "| $i | $set | $(ratio "$fresh" "$(best_of "$set.$i.cp-both")") |" \
                "$(ratio "$(best_of "$set.$i.openssl-dec")" "$fresh") |" \
                "$(ratio "$(best_of "all.$i.d-fresh")" "$(best_of "0,1.$i.d-fresh")") |" \
                "$(ratio "$(best_of "all.$i.d-steady")" "$(best_of "0,1.$i.d-steady")") |"
        done
    done
}

ones() {
    local n i
    for n in $(seq "$((runs * 3))"); do
        for i in "${!binaries[@]}"; do
            mkdir -p "one$i"
            (
                cd "one$i"
                rm -f one.enc one.dec one.copy temp.bin
                timed "one.$i.cp" cp ../one.bin one.copy
                timed "one.$i.c" "${binaries[$i]}" -c ../one.bin one.enc
                timed "one.$i.d-fresh" "${binaries[$i]}" -d one.enc one.dec
                timed "one.$i.d-steady" "${binaries[$i]}" -d one.enc one.dec
                cmp -s ../one.bin one.dec || { echo "binary $i did not give the 1-byte file back" >&2; exit 1; }
            )
        done
    done
    echo
    echo "### 1-byte file ($((runs * 3)) runs each, all cores)"
    echo
    echo "| binary | step | median ms | best ms |"
    echo "|---:|---|---:|---:|"
    local step
    for i in "${!binaries[@]}"; do
        for step in cp c d-fresh d-steady; do
            awk -v l="one.$i.$step" '$1 == l { v[++n] = $2 } END {
                    m = 0; for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++) if (v[b] < v[a]) { t = v[a]; v[a] = v[b]; v[b] = t }
                    printf "%.1f %.1f\n", (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) * 1000, v[1] * 1000 }' \
                results.txt | { read -r med low; echo "| $i | $step | $med | $low |"; }
        done
    done
}

# --- Beside CPU-bound processes ---------------------------------------------------------

start_hogs() {
    local first="$1" c
    for c in $(seq "$first" "$((cores - 1))"); do
        taskset -c "$c" sh -c 'while :; do :; done' &
        hogs+=("$!")
    done
}
stop_hogs() {
    local pid
    for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
    hogs=()
}

load_part() {
    local level first r i set pin
    echo
    echo "### Beside CPU-bound processes ($size_mib MiB, best of $runs rounds)"
    echo
    echo "| load | cores | binary | -d | best s | user s | system s | context switches |"
    echo "|---|---|---:|---|---:|---:|---:|---:|"
    local summary=""
    for level in half all; do
        first=0
        [ "$level" = all ] || first=$((cores - cores / 2))
        start_hogs "$first"
        for r in $(seq "$runs"); do
            for i in "${!binaries[@]}"; do
                for set in all 0,1; do
                    read -ra pin <<<"$(pin_for "$set")"
                    mkdir -p "load$i"
                    (
                        cd "load$i"
                        fresh_decryption "$level.$set.$i.fresh" "$i" "${pin[@]}"
                        timed "$level.$set.$i.steady" "${pin[@]}" "${binaries[$i]}" -d ../ref.enc q.dec
                        cmp -s ../plain.bin q.dec || { echo "binary $i did not give the file back" >&2; exit 1; }
                    )
                done
            done
        done
        stop_hogs
        local hogs_text="$((cores - first)) processes on cores $first-$((cores - 1))"
        for set in all 0,1; do
            for i in "${!binaries[@]}"; do
                best_row "$level.$set.$i.fresh" "| $hogs_text | $set | $i | fresh"
                best_row "$level.$set.$i.steady" "| $hogs_text | $set | $i | steady"
            done
        done
        for i in "${!binaries[@]}"; do
            summary+="| $hogs_text | $i | $(ratio "$(best_of "$level.all.$i.fresh")" "$(best_of "$level.0,1.$i.fresh")") | "
            summary+="$(ratio "$(best_of "$level.all.$i.steady")" "$(best_of "$level.0,1.$i.steady")") |"$'\n'
        done
    done
    echo
    echo "| load | binary | fresh -d, all / 2 cores (at most 1) | steady -d, all / 2 cores (at most 1) |"
    echo "|---|---:|---:|---:|"
    printf '%s' "$summary"
}

# --- Slow writers -------------------------------------------------------------------------

# Splits the samples of perf.data into the decryption, the copies and the rest (percent).
profile_split() {
    perf script -i "$1" -F ip,sym 2>/dev/null | awk '
        function close_sample() {
            if (!open) return
            if (copy) c++; else if (leaf ~ /keyed_blocks|keyed_chain|feistel/) d++; else o++
            open = 0
        }
        /^[[:space:]]*$/ { close_sample(); next }
        {
            if (!open) { open = 1; copy = 0; leaf = $0 }
            if ($0 ~ /(ksys|__x64_sys)_p?(read|write)(64)?|vfs_(read|write)/) copy = 1
        }
        END { close_sample(); n = c + d + o; if (n == 0) { print "- - -"; exit }
              printf "%.1f %.1f %.1f\n", 100 * d / n, 100 * c / n, 100 * o / n }'
}

slow_part() {
    echo
    echo "### Slow writers ($size_mib MiB, best of $runs rounds)"
    echo
    if [ "$(id -u)" -ne 0 ]; then
        echo "Skipped: a loop device and a mount need root."
        return
    fi
    truncate -s "$((size_mib * 4))M" slow.img
    loop_device=$(losetup --direct-io=on -f --show slow.img)
    mkfs.ext4 -q -F "$loop_device"
    mkdir -p slow
    mount "$loop_device" slow
    local bdi
    bdi=$(printf '%d:%d' "$(stat -c '0x%t' "$loop_device")" "$(stat -c '0x%T' "$loop_device")")
    echo $((16 << 20)) >"/sys/class/bdi/$bdi/max_bytes"
    echo 1 >"/sys/class/bdi/$bdi/strict_limit"
    echo "Output and temp.bin on $loop_device (ext4, direct I/O to a file in $work, dirty pages held to 16 MiB)."
    local r i set pin
    for r in $(seq "$runs"); do
        for set in all 0,1; do
            read -ra pin <<<"$(pin_for "$set")"
            (
                cd slow
                rm -f copy
                sync
                timed "slow.$set.cp" "${pin[@]}" cp ../plain.bin copy
                rm -f copy
            )
            for i in "${!binaries[@]}"; do
                (
                    cd slow
                    fresh_decryption "slow.$set.$i.fresh" "$i" "${pin[@]}"
                )
            done
        done
    done
    echo
    echo "| cores | command | best s | user s | system s | context switches |"
    echo "|---|---|---:|---:|---:|---:|"
    for set in all 0,1; do
        best_row "slow.$set.cp" "| $set | cp"
        for i in "${!binaries[@]}"; do
            best_row "slow.$set.$i.fresh" "| $set | fresh -d, binary $i"
        done
    done
    echo
    echo "| binary | fresh -d, all / 2 cores (at most 1) |"
    echo "|---:|---:|"
    for i in "${!binaries[@]}"; do
        echo "| $i | $(ratio "$(best_of "slow.all.$i.fresh")" "$(best_of "slow.0,1.$i.fresh")") |"
    done
    if command -v perf >/dev/null && perf record -q -o perf.check true 2>/dev/null; then
        echo
        echo "Where the CPU time of one more fresh -d on all cores goes (perf samples, percent):"
        echo
        echo "| binary | decryption | copies | everything else (at most 10) |"
        echo "|---:|---:|---:|---:|"
        for i in "${!binaries[@]}"; do
            (
                cd slow
                rm -f temp.bin q.dec
                sync
                perf record -q -F 2000 -g -o ../perf.data "${binaries[$i]}" -d ../ref.enc q.dec <../key.txt >/dev/null 2>&1
            )
            read -r d c o <<<"$(profile_split perf.data)"
            echo "| $i | $d | $c | $o |"
        done
    fi
    umount slow
    losetup -d "$loop_device"
    loop_device=""
}

echo "## Busy-machine benchmark: $size_mib MiB, $runs interleaved rounds, $cores usable cores"
echo
for i in "${!binaries[@]}"; do
    echo "- binary $i: ${binaries[$i]}"
done
echo "- load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

for part in $parts; do
    case "$part" in
        sequence)
            for set in all 0,1 0; do
                for _ in $(seq "$runs"); do
                    for i in "${!binaries[@]}"; do
                        sequence_round "$set" "$i"
                    done
                done
            done
            sequence_report
            ones
            ;;
        load) load_part ;;
        slow) slow_part ;;
        *) echo "unknown part $part" >&2; exit 1 ;;
    esac
done
echo
echo "- load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
