#!/usr/bin/env bash
# Runs CI as a brand-new machine would: builds a minimal Debian 12 root (mmdebstrap
# --variant=minbase, from this machine's own apt sources), clones the project's committed
# main into root's home there (mode 0700, as a newcomer's clone would sit), and runs
# `bash .ci/run` in it as root with no standard input and a bare environment: CI=true,
# HOME and PATH alone, no LANG, LC_* or TERM, as a container or a cron job starts it (a
# machine without a locale is where wine once failed on every name beyond ASCII).  Then an ordinary user clones it
# into their own home and runs the README's test command once, where the tests that need
# root skip with their reasons.  Prints how long each step took; exits non-zero when
# either run fails.
#
# Usage (as root): tools/fresh_machine_ci.sh [WORK_DIR]   (default: a new directory in /tmp)
# The root is left in WORK_DIR for a look afterwards; remove it with `rm -rf WORK_DIR`
# once nothing is mounted in it.
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "fresh_machine_ci: needs root (chroot, mounts)" >&2
    exit 2
fi
if ! command -v mmdebstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends mmdebstrap
fi

work=${1:-$(mktemp -d /tmp/quorvan-fresh.XXXXXX)}
root="$work/root"
mkdir -p "$work"

# The machine's own sources, whichever form it keeps them in.
sources=$(mktemp)
trap 'rm -f "$sources"' EXIT
cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
    2>/dev/null >"$sources" || true

start=$(date +%s)
mmdebstrap --variant=minbase --quiet bookworm "$root" - <"$sources"
echo "fresh_machine_ci: root made in $(($(date +%s) - start)) s"

# A clone of what is committed, as CI takes it.  The clone happens outside the root: the
# new machine has no git until .ci/run installs it.
git clone --quiet --no-local "$project" "$root/root/quorvan"
cp /etc/resolv.conf "$root/etc/resolv.conf"

mounts=(proc sys dev dev/pts)
cleanup() {
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount -l "$root/${mounts[$i]}" 2>/dev/null || true
    done
    rm -f "$sources"
}
trap cleanup EXIT
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" 2>/dev/null || true

start=$(date +%s)
status=0
in_root=(chroot "$root" /usr/bin/env -i CI=true HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin)
"${in_root[@]}" bash -c 'cd /root/quorvan && bash .ci/run' </dev/null || status=$?
echo "fresh_machine_ci: .ci/run exited $status after $(($(date +%s) - start)) s (root: $root)"
[ "$status" -eq 0 ] || exit "$status"

# The README's test command, taken from the README itself, as an ordinary user in a
# clone of their own (.ci/run installed what it needs).
test_command=$(grep -A2 '^Build and run every test:' README.md | sed -n 's/^    //p' | head -n 1)
[ -n "$test_command" ] || { echo "fresh_machine_ci: no test command in README.md" >&2; exit 1; }
user=quorvan-newcomer
"${in_root[@]}" useradd --create-home "$user"
git clone --quiet --no-local "$project" "$root/home/$user/quorvan"
"${in_root[@]}" chown -R "$user:" "/home/$user/quorvan"
start=$(date +%s)
"${in_root[@]}" runuser -u "$user" -- env HOME="/home/$user" \
    bash -c "cd ~/quorvan && $test_command" </dev/null || status=$?
echo "fresh_machine_ci: the README's test command as $user exited $status after $(($(date +%s) - start)) s"
exit "$status"
