# Sourced by the benchmark scripts that compare quorvan binaries: sets `binaries` to the
# absolute paths of the arguments, each of which must be an executable.
[ "$#" -ge 1 ] || { echo "usage: $0 quorvan [quorvan ...]" >&2; exit 1; }
binaries=()
for b in "$@"; do
    [ -x "$b" ] || { echo "no quorvan binary at $b" >&2; exit 1; }
    binaries+=("$(realpath "$b")")
done
