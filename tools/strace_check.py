"""Whether strace can trace here, for the tools that run the program under it."""

import os
import shutil
import subprocess


def strace_problem(tool, program):
    """Why `tool` cannot use strace on `program` here, as one line; None when it can."""
    if shutil.which("strace") is None:
        return "{}: strace is missing (Debian package strace)".format(tool)
    if subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True).returncode != 0:
        return "{}: strace cannot trace here (ptrace not permitted?)".format(tool)
    # The program makes itself non-dumpable at its start, so that no other process of the
    # user can read its memory; strace is then refused its arguments too, unless it has
    # CAP_SYS_PTRACE (root), and shows addresses where the checks need the bytes.
    traced = subprocess.run(["strace", "-qq", "-x", "-e", "trace=write", "-o", "/dev/stdout", program, "-h"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if b'write(1, "' not in traced.stdout:
        return ("{}: strace cannot read the memory of a run that is not dumpable (it needs "
                "CAP_SYS_PTRACE: run as root)").format(tool)
    return None
