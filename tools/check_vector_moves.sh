#!/usr/bin/env bash
# Fails on an aligned 256-bit move between a ymm register and memory that is not the
# program's static data, in the object files given.
#
# Why: the Windows x64 ABI aligns the stack to 16 bytes only, and GCC cannot realign it
# for a 32-byte spill there (GCC bug 54412): a `vmovdqa %ymm0, 0x20(%rsp)` then faults on
# half the calls.  A stack slot may be reached through any register derived from rsp
# (GCC realigns through rbx, say), so only a RIP-relative operand, static data whose
# alignment the linker keeps, is known to be aligned.  Debian's MinGW GCC emits unaligned
# moves for every vector spill (its changelog, 21.5, Debian bug 939559), and the build
# assembles the AVX2 object with -muse-unaligned-vector-move besides, for compilers
# without that patch; this check holds both to it.
#
# Usage: tools/check_vector_moves.sh OBJDUMP OBJECT...
set -euo pipefail

if [ "$#" -lt 2 ]; then
  echo "usage: tools/check_vector_moves.sh OBJDUMP OBJECT..." >&2
  exit 2
fi
objdump=$1
shift
status=0
for object in "$@"; do
  listing=$("$objdump" -d --no-show-raw-insn "$object") || { echo "cannot disassemble $object" >&2; exit 2; }
  # The AT&T form: `vmovdqa %ymm1,0x40(%rsp)` or `vmovaps 0x20(%rbx),%ymm0`.
  aligned=$(grep -E $'\tv(movdqa|movaps|movapd|movntdq|movntps|movntpd|movntdqa)[[:space:]]' <<<"$listing" |
            grep -E '%ymm' | grep -E '\(' | grep -vE '\(%rip\)' || true)
  if [ -n "$aligned" ]; then
    echo "$object: aligned 256-bit moves to or from memory that may be the stack:"
    echo "$aligned"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no aligned 256-bit move outside static data in $# object(s)"
exit "$status"
