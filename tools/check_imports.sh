#!/usr/bin/env bash
# Checks that a Windows executable stands alone and is hardened: it imports Windows' own
# DLLs only (the C++ runtime, libgcc and winpthreads linked in, so nothing of MinGW's needs
# to sit beside it), and its PE header asks for ASLR with the whole 64-bit range and for a
# stack and heap that do not execute.
#
# Usage: tools/check_imports.sh OBJDUMP EXE
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: tools/check_imports.sh OBJDUMP EXE" >&2
  exit 2
fi
objdump=$1
exe=$2
headers=$("$objdump" -p "$exe") || { echo "cannot read the headers of $exe" >&2; exit 2; }

# Windows' own DLLs, found in System32 on every Windows since 7: the kernel and the C
# runtime it ships (msvcrt, or the universal CRT's api sets), security, and the loader's.
system_dll='^(kernel32|kernelbase|ntdll|msvcrt|ucrtbase|advapi32|bcrypt|user32|shell32|ole32|shlwapi|ws2_32|api-ms-win-[a-z0-9-]+)\.dll$'
status=0
mapfile -t dlls < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
if [ "${#dlls[@]}" -eq 0 ]; then
  echo "$exe: no import table found" >&2
  exit 1
fi
for dll in "${dlls[@]}"; do
  lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
  if ! grep -qE "$system_dll" <<<"$lower"; then
    echo "$exe imports $dll, which Windows does not ship"
    status=1
  fi
done
for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
  grep -qE "^[[:space:]]+$flag\$" <<<"$headers" || { echo "$exe lacks the PE flag $flag"; status=1; }
done
[ "$status" -eq 0 ] && echo "$exe imports only ${dlls[*]}, with DYNAMIC_BASE, HIGH_ENTROPY_VA and NX_COMPAT"
exit "$status"
