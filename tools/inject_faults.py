#!/usr/bin/env python3
"""Runs the commands with each system call failing in turn, and judges every run.

Nine scenarios: "-c" of a small file and of a 6 MiB one, "-c" with no state files,
"-d" of each, "-d" over an existing output and temp.bin, "-d f f", directly and through
a symbolic link, and "-d" of a FIFO (read through, the output copied from temp.bin).  For each, a plain
traced run counts the calls; then every call of the table below fails once, with each
of its errors, through strace's injection:

- unfiltered, `-e inject=CALL:error=ERRNO:when=N` for N from the first call the
  program itself makes (the dynamic loader's come before main) to the last;
- and, for the calls that move file data, filtered to one file with -P, so that the
  N-th call on that file fails whichever thread makes it: strace counts per thread, and
  unfiltered, a helper thread's first calls share their numbers with the main thread's
  early ones (the key's read, the prompt's write).

A run passes when it ends with status 0, its console and every file exactly as a run
without the fault leaves them, or with status 1 and one error line after the console
lines so far (no line at all only when the fault hit the console itself).  Whatever the
outcome: the input is intact, no ".quorvan-*" name and no partial output is left, an
output or temp.bin that was there is either as it was or whole, and the next "-c" in
the directory gets an IV never given before.

    tools/inject_faults.py [path/to/quorvan]          (default: build/quorvan)

Environment: INJECT_JOBS (default: the processors, at most 8).  Exits 1 when a run
fails its judgement, 2 when strace is missing or cannot trace here.
"""

import collections
import concurrent.futures
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

from strace_check import strace_problem

KEY = b"fault-injection-key\n"
BANNER = {"-c": "Encrypt : {}\nEnter a key : ", "-d": "Decrypt : {}\nEnter a key : "}
TIMEOUT_S = 60
STATE_FILES = ("iv.bin", "counter.bin")

# The errors each call is made to fail with: what the system reports for it on a full,
# failing or busy disk, a network file system, a process at its limits, and an
# interruption (retried where the program retries it).
ERRORS = {
    "openat": ["EACCES", "EMFILE", "ENOSPC", "EINTR"],
    "read": ["EIO", "EINTR"],
    "pread64": ["EIO", "EINTR"],
    "write": ["EIO", "ENOSPC", "EDQUOT", "EINTR"],
    "pwrite64": ["EIO", "ENOSPC", "EINTR"],
    "copy_file_range": ["EIO", "EXDEV", "ENOSPC", "EINTR"],
    "close": ["EIO", "EINTR"],
    "newfstatat": ["EIO", "ENOMEM"],
    "fstat": ["EIO", "ENOMEM"],
    "statx": ["EIO", "ENOMEM"],
    "readlink": ["EIO", "EACCES"],
    "getcwd": ["ENOMEM", "EACCES"],
    "link": ["EIO", "ENOSPC", "EMLINK", "EPERM"],
    "linkat": ["EIO", "ENOSPC", "EMLINK", "EPERM"],
    "unlink": ["EIO", "EBUSY", "EACCES"],
    "unlinkat": ["EIO", "EBUSY", "EACCES"],
    "rename": ["EBUSY", "EXDEV", "EIO"],
    "renameat": ["EBUSY", "EXDEV", "EIO"],
    "renameat2": ["EBUSY", "EXDEV", "EIO", "EINVAL"],
    "flock": ["EINTR", "ENOLCK", "EIO"],
    "ftruncate": ["EIO", "EINTR", "EPERM"],
    # A forced write reports what the disk could not keep: a failed write, a delayed
    # allocation that finds the disk full.
    "fdatasync": ["EIO", "ENOSPC", "EDQUOT", "EINTR"],
    "fsync": ["EIO", "ENOSPC", "EINTR"],
    "lseek": ["EINVAL", "EIO"],
    "fchmod": ["EIO", "EPERM"],
    "fcntl": ["EMFILE", "EINVAL"],
    "ioctl": ["EIO"],
    "poll": ["EINTR", "ENOMEM"],
    "mmap": ["ENOMEM", "EAGAIN"],
    "mprotect": ["ENOMEM"],
    "clone": ["EAGAIN", "ENOMEM"],
    "clone3": ["EAGAIN", "ENOMEM"],
    "sched_getaffinity": ["EINVAL"],
    "rt_sigprocmask": ["EINVAL"],
}
# The calls that carry a file's data: also failed on each file alone (see above).
DATA_CALLS = ["read", "write", "pread64", "pwrite64", "copy_file_range"]
# Left out: rt_sigaction (a handler that cannot be installed changes nothing unless a
# signal comes; some 130 calls a run), futex (the C library retries its own), and the
# loader's and the C library's start-up calls, made before main.
MAIN_MARKER = "fcntl(0, F_GETFD)"  # main's first call: the console descriptors' check

CALL_LINE = re.compile(r"^(\d+) +([a-z_0-9]+)\(")


class Scenario:
    def __init__(self, name, args, files, output):
        self.name = name
        self.args = args
        self.files = files  # name -> bytes: the directory before the run
        self.output = output  # the output's name (the input itself for "-d f f")
        self.input = args[1]
        self.reference = None  # (stdout, {name: bytes}) of a run without faults
        self.given_ivs = set()

    def fifos(self):
        return {name: data for name, data in self.files.items() if isinstance(data, Fifo)}

    def data_files(self):
        """The files whose data the run moves (a link's target for a link)."""
        names = {self.input, self.output}
        if self.args[0] == "-d":
            names.add("temp.bin")
        return sorted({self.files.get(n) if isinstance(self.files.get(n), Link) else n for n in names})


class Fifo(bytes):
    """A FIFO in a directory's description, fed these bytes while a run reads it."""


def feed(path, data, process):
    """Writes `data` into the FIFO `path` once `process` opens it for reading; gives up
    when the process ends first or stops reading."""
    fd = -1
    while fd < 0 and process.poll() is None:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.001)
    if fd < 0:
        return
    os.set_blocking(fd, True)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    except OSError:
        pass  # the run failed and closed its end
    finally:
        os.close(fd)


def run(cmd, cwd, stdin=KEY, timeout=TIMEOUT_S, fifos=None):
    """Runs `cmd` in `cwd`, feeding each FIFO of `fifos` (name -> bytes) meanwhile."""
    process = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    feeders = [threading.Thread(target=feed, args=(os.path.join(cwd, name), data, process))
               for name, data in (fifos or {}).items()]
    for t in feeders:
        t.start()
    try:
        out, err = process.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise
    finally:
        for t in feeders:
            t.join()
    return subprocess.CompletedProcess(cmd, process.returncode, out, err)


class Link(str):
    """A symbolic link in a directory's description, to the name it holds."""


def put(directory, files):
    for name, data in files.items():
        if isinstance(data, Link):
            os.symlink(data, os.path.join(directory, name))
            continue
        if isinstance(data, Fifo):
            os.mkfifo(os.path.join(directory, name), 0o600)
            continue
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def contents(directory, scenario_fifos=None):
    scenario_fifos = scenario_fifos or {}
    found = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.islink(path):
            found[name] = Link(os.readlink(path))
            continue
        if stat.S_ISFIFO(os.lstat(path).st_mode):
            found[name] = Fifo(scenario_fifos.get(name, b""))
            continue
        with open(path, "rb") as f:
            found[name] = f.read()
    return found


def make_scenarios(quorvan, work):
    rng = random.Random(17)
    small = bytes(rng.getrandbits(8) for _ in range(1000))
    large = rng.randbytes(6 * 1024 * 1024 + 17)
    prep = os.path.join(work, "prep")
    os.mkdir(prep)
    put(prep, {"small": small, "large": large})
    for args in (["-c", "small", "small.enc"], ["-c", "large", "large.enc"]):
        r = run([quorvan] + args, prep)
        if r.returncode != 0:
            sys.exit("inject_faults: the binary cannot encrypt: " + r.stdout.decode(errors="replace"))
    made = contents(prep)
    state = {name: made[name] for name in STATE_FILES}
    old_output = bytes(rng.getrandbits(8) for _ in range(5000))
    old_temp = bytes(rng.getrandbits(8) for _ in range(3000))
    scenarios = [
        Scenario("-c small", ["-c", "plain", "out"], {"plain": small, **state}, "out"),
        Scenario("-c 6 MiB", ["-c", "plain", "out"], {"plain": large, **state}, "out"),
        Scenario("-c without state files", ["-c", "plain", "out"], {"plain": small}, "out"),
        Scenario("-d small", ["-d", "enc", "out"], {"enc": made["small.enc"], **state}, "out"),
        Scenario("-d 6 MiB", ["-d", "enc", "out"], {"enc": made["large.enc"], **state}, "out"),
        Scenario("-d over an output and temp.bin", ["-d", "enc", "out"],
                 {"enc": made["small.enc"], "out": old_output, "temp.bin": old_temp, **state}, "out"),
        Scenario("-d f f", ["-d", "enc", "enc"], {"enc": made["small.enc"], **state}, "enc"),
        Scenario("-d f f through a symbolic link", ["-d", "link", "link"],
                 {"enc": made["small.enc"], "link": Link("enc"), **state}, "link"),
        # A pipe is read through, then the output is copied from temp.bin.
        Scenario("-d from a FIFO", ["-d", "enc.fifo", "out"], {"enc.fifo": Fifo(made["small.enc"]), **state}, "out"),
    ]
    # The IVs given out from the state the directories start with; a directory without
    # state files has given none.
    for s in scenarios:
        if "iv.bin" in s.files:
            s.given_ivs = {made["small.enc"][:32], made["large.enc"][:32], state["iv.bin"]}
    return scenarios


def fresh_dir(work, scenario, label):
    directory = tempfile.mkdtemp(prefix=label + ".", dir=work)
    put(directory, scenario.files)
    return directory


def count_calls(quorvan, work, scenario, paths=None):
    """Calls per system call in one traced run: (before main in the main thread, most
    made by one thread)."""
    directory = fresh_dir(work, scenario, "count")
    log = directory + ".log"
    cmd = ["strace", "-f", "-qq", "-o", log]
    if paths is not None:
        cmd += [arg for p in paths for arg in ("-P", os.path.join(directory, p))]
        cmd += ["-e", "trace=" + ",".join(DATA_CALLS)]
    r = run(cmd + [quorvan] + scenario.args, directory, fifos=scenario.fifos())
    if r.returncode != 0:
        sys.exit("inject_faults: the traced run of '{}' failed: {}".format(
            scenario.name, (r.stdout + r.stderr).decode(errors="replace")))
    startup = collections.Counter()
    per_thread = collections.defaultdict(collections.Counter)
    main_pid = None
    in_main = paths is not None
    with open(log) as f:
        for line in f:
            m = CALL_LINE.match(line)
            if not m:
                continue
            pid, call = m.group(1), m.group(2)
            main_pid = main_pid or pid
            if pid == main_pid and not in_main and MAIN_MARKER in line:
                in_main = True
            if pid == main_pid and not in_main:
                startup[call] += 1
            per_thread[pid][call] += 1
    if not in_main:
        sys.exit("inject_faults: main's first call ({}) not found in the trace".format(MAIN_MARKER))
    most = collections.Counter()
    for counts in per_thread.values():
        for call, n in counts.items():
            most[call] = max(most[call], n)
    shutil.rmtree(directory)
    os.remove(log)
    return startup, most


def injections(quorvan, work, scenario):
    """(call, errno, N, paths or None) for every run of the scenario."""
    plan = []
    startup, most = count_calls(quorvan, work, scenario)
    for call, n in sorted(most.items()):
        for errno_name in ERRORS.get(call, []):
            for when in range(startup[call] + 1, n + 1):
                plan.append((call, errno_name, when, None))
    for path in scenario.data_files():
        _, most = count_calls(quorvan, work, scenario, [path])
        for call, n in sorted(most.items()):
            for errno_name in ERRORS.get(call, []):
                for when in range(1, n + 1):
                    plan.append((call, errno_name, when, path))
    return plan


def judge(scenario, directory, status, out, err, injected):
    """What is wrong with the run's outcome; empty when nothing."""
    problems = []
    before = scenario.files
    after = contents(directory, scenario.fifos())
    ref_out, ref_files = scenario.reference
    console_hit = any(re.match(r"\d+ +(write|close)\(1[,)]", line) for line in injected)
    if err:
        problems.append("wrote on standard error: " + err[:200])
    if status == 0:
        if out != ref_out and not console_hit:
            problems.append("status 0 with console " + repr(out))
        if console_hit:
            problems.append("status 0 although a console line was lost")
        for name in sorted(set(after) | set(ref_files)):
            if after.get(name) != ref_files.get(name):
                problems.append("status 0 but {} is not as a run without the fault leaves it".format(name))
        return problems
    if status != 1:
        return ["ended with status {}".format(status)]
    whole = after == ref_files
    if console_hit and whole:
        return problems  # every file as on success, the lost line reported by the status
    banner = BANNER[scenario.args[0]].format(scenario.input)
    m = re.fullmatch(r"(.*?)(Error [^\n]*\n)?", out, re.S)
    lines_before, error_line = m.group(1), m.group(2)
    if not banner.startswith(lines_before):
        problems.append("console before the error: " + repr(lines_before))
    if error_line is None and not console_hit:
        problems.append("status 1 without an error line: " + repr(out))
    # "-d f f" forces the folder after its rename: when that fails, the file already holds
    # the whole plaintext (the ciphertext before the rename, if a power cut came), and the
    # run reports the failed write.
    replaced_then_failed = scenario.input == scenario.output and any(
        re.match(r"\d+ +fsync\(", line) for line in injected)

    def kept(name):
        return after.get(name) == before[name] or (replaced_then_failed and after.get(name) == ref_files.get(name))

    if not kept(scenario.input):
        problems.append("the input changed or went")
    for name in before:
        if name not in (scenario.input, scenario.output, "temp.bin") + STATE_FILES and not kept(name):
            problems.append("{} changed or went".format(name))
    made_by_run = STATE_FILES if scenario.args[0] == "-c" else ("temp.bin",)
    for name in after:
        if name.startswith(".quorvan-"):
            problems.append("left " + name)
        elif name not in before and name not in made_by_run:
            problems.append("left a partial " + name)
    if scenario.output != scenario.input and scenario.output in after:
        if after[scenario.output] != before.get(scenario.output):
            problems.append("left {} changed ({} bytes)".format(scenario.output, len(after[scenario.output])))
    if scenario.args[0] == "-d":
        for name in STATE_FILES:
            if after.get(name) != before.get(name):
                problems.append("-d changed " + name)
        temp = after.get("temp.bin")
        if temp is not None and temp not in (before.get("temp.bin"), ref_files.get("temp.bin")):
            problems.append("left a partial temp.bin ({} bytes)".format(len(temp)))
    return problems


def next_iv_is_new(quorvan, scenario, directory):
    given = set(scenario.given_ivs)
    for name, data in contents(directory).items():
        if name == "iv.bin" or (scenario.args[0] == "-c" and name == scenario.output):
            given.add(data[:32])
    with open(os.path.join(directory, "probe"), "wb") as f:
        f.write(b"probe")
    r = run([quorvan, "-c", "probe", "probe.enc"], directory)
    if r.returncode != 0:
        return ["the next -c failed: " + r.stdout.decode(errors="replace")]
    with open(os.path.join(directory, "probe.enc"), "rb") as f:
        iv = f.read(32)
    return ["the next -c got an IV given before"] if iv in given else []


def one_run(quorvan, work, scenario, injection):
    call, errno_name, when, path = injection
    directory = fresh_dir(work, scenario, "run")
    log = directory + ".log"
    cmd = ["strace", "-f", "-qq", "-o", log, "-e", "trace=" + call,
           "-e", "inject={}:error={}:when={}".format(call, errno_name, when)]
    if path is not None:
        cmd += ["-P", os.path.join(directory, path)]
    try:
        r = run(cmd + [quorvan] + scenario.args, directory, fifos=scenario.fifos())
        status, out, err = r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        status, out, err = None, "", ""
    with open(log) as f:
        injected = [line for line in f if "(INJECTED)" in line]
    if status is None:
        problems = ["did not end within {} s".format(TIMEOUT_S)]
    elif not injected:
        problems = []  # this run made fewer such calls: nothing failed
    else:
        problems = judge(scenario, directory, status, out, err, injected)
        problems += next_iv_is_new(quorvan, scenario, directory)
    shutil.rmtree(directory)
    os.remove(log)
    return injection, bool(injected), status, out, problems


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    quorvan = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "build", "quorvan"))
    problem = strace_problem("inject_faults", quorvan)
    if problem:
        print(problem, file=sys.stderr)
        return 2
    jobs = int(os.environ.get("INJECT_JOBS", min(os.cpu_count() or 1, 8)))
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="quorvan-inject.")
    failures = 0
    total = 0
    covered = collections.defaultdict(set)
    try:
        scenarios = make_scenarios(quorvan, work)
        for scenario in scenarios:
            directory = fresh_dir(work, scenario, "reference")
            r = run([quorvan] + scenario.args, directory, fifos=scenario.fifos())
            if r.returncode != 0:
                sys.exit("inject_faults: '{}' fails without a fault".format(scenario.name))
            scenario.reference = (r.stdout.decode(errors="replace"), contents(directory, scenario.fifos()))
            shutil.rmtree(directory)
            plan = injections(quorvan, work, scenario)
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                results = list(pool.map(lambda i, s=scenario: one_run(quorvan, work, s, i), plan))
            injected_runs = 0
            for (call, errno_name, when, path), injected, status, out, problems in results:
                total += 1
                if injected:
                    injected_runs += 1
                    covered[call].add(errno_name)
                if problems:
                    failures += 1
                    where = " on " + path if path else ""
                    print("FAIL {}: {} {} #{}{}: status {}, console {!r}".format(
                        scenario.name, call, errno_name, when, where, status, out))
                    for p in problems:
                        print("     " + p)
            print("{}: {} runs, {} with a fault injected".format(scenario.name, len(plan), injected_runs))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("covered: " + "; ".join("{} {}".format(c, "/".join(sorted(e))) for c, e in sorted(covered.items())))
    print("{} runs in {:.0f} s, {} failed".format(total, time.monotonic() - started, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
