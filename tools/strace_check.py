"""Whether strace can trace here, for the tools that run the program under it."""

import os
import shutil
import subprocess


def strace_problem(tool):
    """Why `tool` cannot use strace here, as one line; None when it can."""
    if shutil.which("strace") is None:
        return "{}: strace is missing (Debian package strace)".format(tool)
    if subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True).returncode != 0:
        return "{}: strace cannot trace here (ptrace not permitted?)".format(tool)
    return None
