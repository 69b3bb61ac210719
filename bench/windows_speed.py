#!/usr/bin/env python3
"""The Windows build under wine against the Linux build, on one large file.

Both programs encrypt the same file and decrypt it fresh (no temp.bin and no output in
the directory beforehand), in turns within each round so that both meet the same load;
each time is the median of the rounds.  Process start-up is taken off by timing the same
commands on a 1-byte file the same way and subtracting: under wine a start costs tens of
milliseconds that a user pays once per file, whatever its size, and that say nothing
about the speed of the encryption.  The ratio is the Windows time over the Linux time.

Usage: bench/windows_speed.py LINUX_PROGRAM WINDOWS_PROGRAM [--mib 512] [--rounds 5]
The files go to TMPDIR (a tmpfs such as /dev/shm keeps the disk out of the figures).
wine runs in WINEPREFIX if it is set, else in a scratch prefix made for the run; one
wineserver is kept for the whole run.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KEY = b"Tq7#vL2pXw9!mZ4rB8nK\n"


def wine_programs():
    found = []
    for names in (("wine", "wine64"), ("wineserver", "wineserver64")):
        for name in names:
            path = shutil.which(name) or (f"/usr/lib/wine/{name}" if os.access(f"/usr/lib/wine/{name}", os.X_OK) else None)
            if path:
                found.append(path)
                break
        else:
            sys.exit(f"no {names[0]} found (Debian package wine64)")
    return found


def timed_run(command, cwd):
    start = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, input=KEY, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} in {cwd} ended with status {result.returncode}")
    return elapsed


def one_round(programs, work, inputs, times):
    """Each build in turn: -c of each input, then a fresh -d of what it wrote."""
    for size, name in inputs:
        for label, command in programs.items():
            folder = os.path.join(work, f"{label}-{size}")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            times[(label, "-c", size)].append(timed_run(command + ["-c", name, "enc"], folder))
        for label, command in programs.items():
            folder = os.path.join(work, f"{label}-{size}")
            for leftover in ("temp.bin", "back"):
                if os.path.exists(os.path.join(folder, leftover)):
                    os.remove(os.path.join(folder, leftover))
            times[(label, "-d", size)].append(timed_run(command + ["-d", "enc", "back"], folder))
            if os.path.getsize(os.path.join(folder, "back")) != size:
                sys.exit(f"{label} gave back another size for {size} bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("linux_program")
    parser.add_argument("windows_program")
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    wine, wineserver = wine_programs()
    env_prefix = os.environ.get("WINEPREFIX")
    scratch_prefix = None if env_prefix else tempfile.mkdtemp(prefix="quorvan-wine-")
    os.environ["WINEPREFIX"] = env_prefix or scratch_prefix
    os.environ.setdefault("WINEDEBUG", "-all")
    subprocess.run([wineserver, "-p"], check=False)
    subprocess.run([wine, "wineboot", "--init"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    work = tempfile.mkdtemp(prefix="quorvan-windows-speed-")
    try:
        large = args.mib << 20
        inputs = []
        for size in (1, large):
            name = os.path.join(work, f"in-{size}")
            with open(name, "wb") as f:
                remaining = size
                while remaining:
                    chunk = os.urandom(min(remaining, 1 << 24))
                    f.write(chunk)
                    remaining -= len(chunk)
            inputs.append((size, name))
        programs = {
            "linux": [os.path.realpath(args.linux_program)],
            "windows": [wine, os.path.realpath(args.windows_program)],
        }
        times = {(label, command, size): [] for label in programs for command in ("-c", "-d") for size, _ in inputs}
        for _ in range(args.rounds):
            one_round(programs, work, inputs, times)

        median = {key: statistics.median(values) for key, values in times.items()}
        print(f"{args.mib} MiB, median of {args.rounds} interleaved rounds; start-up = the same command on 1 byte")
        print(f"{'':6} {'':8} {'whole run':>10} {'start-up':>9} {'work':>8}")
        work_time = {}
        for command in ("-c", "-d"):
            for label in programs:
                whole = median[(label, command, large)]
                start = median[(label, command, 1)]
                work_time[(label, command)] = whole - start
                print(f"{command:6} {label:8} {whole:9.3f}s {start:8.3f}s {whole - start:7.3f}s")
        for command, what in (("-c", "encrypt"), ("-d", "fresh decrypt")):
            ratio = work_time[("windows", command)] / work_time[("linux", command)]
            print(f"{what}: Windows under wine / Linux = {ratio:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if scratch_prefix:
            subprocess.run([wineserver, "-k"], check=False)
            shutil.rmtree(scratch_prefix, ignore_errors=True)


if __name__ == "__main__":
    main()
