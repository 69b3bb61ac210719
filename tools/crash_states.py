#!/usr/bin/env python3
"""Checks every state that a power cut may leave behind a command, under a weak model.

Each command runs once under `strace -f -y`: "-c" beside state files, beside iv.bin
alone, beside counter.bin alone and in a new folder, "-d" to a new output, "-d" over an
existing output and temp.bin, and "-d f f".  From the trace come the persistent
operations on the folder's files, in order: writes, truncations, creations, links,
renames, unlinks and forced writes (fsync, fdatasync).  What a command forces must be
exactly what its Command lists: a force too few may break a rule below, one too many
makes every run wait for the disk in vain.

A cut may come after any of them, and then keeps (the model, as docs/HACKING.md states
it):
- of a file's writes and truncations since its last forced write: any of them, in
  their order, the last one kept possibly only in part (its first half);
- of the folder's entry changes since the folder's last forced write: the first k, for
  any k (a later change survives only with the earlier ones).
Everything before a file's or the folder's last forced write survives.

Each state is made in a scratch folder and must hold that:
- the input is whole ("-d f f": f holds the whole ciphertext or the whole plaintext);
- "iv.bin" and "counter.bin", where they exist, are not shorter than 32 and 8 bytes;
- a "-c" run from that state gets an IV that no file surviving in it begins with (a
  private ".quorvan-*" name that the cut left is litter, not an output).

It prints how many distinct states it checked for each command, and stops a command at
its first bad state, naming the operations that the cut lost.

    tools/crash_states.py [path/to/quorvan]                  (default: build/quorvan)
    tools/crash_states.py --prove-with COMMIT [path/to/quorvan]

--prove-with builds COMMIT's program from `git archive` (a commit without the forced
writes) and requires the check to find bad states on it for "-c" beside state files,
"-c" in a new folder and "-d f f" before it checks the given binary.  Exits 1 when a
state breaks a rule (or the proof finds none), 2 when strace is missing or cannot trace.
"""

import argparse
import hashlib
import itertools
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

from strace_check import strace_problem

KEY = b"crash-state-check-key\n"
STATE_SIZES = {"iv.bin": 32, "counter.bin": 8}
TRACED = ("openat,open,creat,read,pread64,write,pwrite64,lseek,ftruncate,fsync,fdatasync,"
          "link,linkat,unlink,unlinkat,rename,renameat,renameat2,close,dup,dup2,dup3,fcntl,"
          "copy_file_range")
# A file with more writes pending than this keeps any prefix of them and all but any one;
# below it, any subset (2^n).
SUBSETS_UP_TO = 5
# The commands whose bad states a program without the forced writes must show.
PROVEN = ("-c beside state files", "-c in a new folder", "-d f f")

LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+)")
UNFINISHED = " <unfinished ...>"
RESUMED = re.compile(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$")


def run(cmd, cwd, stdin=KEY, env=None):
    return subprocess.run(cmd, cwd=cwd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60, env=env)


def traceable_environment():
    """The environment for a run under strace: LeakSanitizer cannot work under ptrace, so
    a sanitizer build leaves leaks to its own tests."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


# --- the trace ---------------------------------------------------------------------

def split_args(text):
    """The top-level arguments of a call's printed argument list."""
    args, depth, quoted, start, i = [], 0, False, 0, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    args.append(text[start:].strip())
    return args


ESCAPES = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "\\": 92, '"': 34}


def string_of(arg):
    """The bytes of a quoted string argument (strace -x escapes), without a trailing '...'."""
    body = arg[arg.index('"') + 1:arg.rindex('"')]
    out, i = bytearray(), 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("latin-1")
            i += 1
            continue
        n = body[i + 1]
        if n == "x":
            out.append(int(body[i + 2:i + 4], 16))
            i += 4
        elif n in ESCAPES:
            out.append(ESCAPES[n])
            i += 2
        else:
            digits = re.match(r"[0-7]{1,3}", body[i + 1:]).group(0)
            out.append(int(digits, 8))
            i += 1 + len(digits)
    return bytes(out)


def path_of(arg):
    """A path argument as Python spells the folders that the check makes: decoded as the
    file system's names are, so that a folder beyond ASCII (a TMPDIR of "é") is found."""
    return os.fsdecode(string_of(arg))


def fd_of(arg):
    m = re.match(r"(-?\d+)", arg)
    return int(m.group(1)) if m else None


def calls(log):
    """(call, args, result) of every finished call in the trace, in order."""
    pending = {}
    with open(log, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.endswith(UNFINISHED):
                pid = line.split(" ", 1)[0]
                pending[pid] = line[:-len(UNFINISHED)]
                continue
            m = RESUMED.match(line)
            if m:
                line = pending.pop(m.group(1), "") + m.group(2)
            m = LINE.match(line)
            if m:
                yield m.group(2), split_args(m.group(3)), int(m.group(4))


class Op:
    """One persistent operation: on a file (`inode`), or on the entries of the folder
    `folder` (`inode` None)."""

    def __init__(self, kind, inode, text, folder=None, **what):
        self.kind, self.inode, self.text, self.folder, self.what = kind, inode, text, folder, what

    def __str__(self):
        return self.text


class Recording:
    """The persistent operations of one traced run in `folder` and its subfolders
    `subfolders`, and what they held before it."""

    def __init__(self, folder, subfolders, initial):
        self.folder = folder
        self.subfolders = set(subfolders)
        self.names = {}  # the current view: name -> inode
        self.data = {}  # inode -> bytearray, the current view
        self.initial = {}  # name -> inode before the run
        self.initial_data = {}
        for name, content in initial.items():
            self.names[name] = self.initial[name] = len(self.data)
            self.data[len(self.data)] = bytearray(content)
            self.initial_data[self.initial[name]] = bytes(content)
        self.open = {}  # descriptor -> [inode or "folder", position], shared by duplicates
        self.ops = []

    def name_of(self, path, dirfd="AT_FDCWD"):
        """The name, relative to the folder, of a file `path` in it or in a subfolder, or
        of such a folder ("" for the folder itself); None outside."""
        if not path.startswith("/"):
            if not dirfd.startswith("AT_FDCWD"):
                return None
            path = os.path.join(self.folder, path)
        path = os.path.normpath(path)
        if path == self.folder:
            return ""
        relative = os.path.relpath(path, self.folder)
        return relative if os.path.dirname(relative) in self.subfolders | {""} else None

    def add(self, kind, inode, text, **what):
        if inode is None and "name" in what:
            what["folder"] = os.path.dirname(what["name"])
        op = Op(kind, inode, text, **what)
        self.ops.append(op)
        apply_op(op, self.names, self.data)

    def inode_name(self, inode):
        names = [n for n, i in self.names.items() if i == inode]
        return names[0] if names else "inode {}".format(inode)

    def record(self, call, args, result):
        if call in ("open", "openat", "creat"):
            if call == "openat":
                dirfd, path, flags = args[0], path_of(args[1]), args[2]
            elif call == "open":
                dirfd, path, flags = "AT_FDCWD", path_of(args[0]), args[1]
            else:
                dirfd, path, flags = "AT_FDCWD", path_of(args[0]), "O_CREAT|O_TRUNC"
            name = self.name_of(path, dirfd)
            if result < 0 or name is None:
                return
            if name == "" or name in self.subfolders:
                self.open[result] = ["folder", 0, name]
                return
            flags = set(flags.split("|"))
            if name in self.names and not {"O_CREAT", "O_EXCL"} <= flags:
                inode = self.names[name]
                if "O_TRUNC" in flags:
                    self.add("truncate", inode, "truncate {} to 0".format(name), size=0)
            else:
                inode = len(self.data)
                self.data[inode] = bytearray()
                self.add("create", None, "create {}".format(name), name=name, target=inode)
            self.open[result] = [inode, 0]
        elif call in ("write", "pwrite64"):
            handle = self.open.get(fd_of(args[0]))
            if result <= 0 or handle is None or handle[0] == "folder":
                return
            content = string_of(args[1])[:result]
            if len(content) != result:
                sys.exit("crash_states: a write's data is cut short in the trace")
            at = int(args[3]) if call == "pwrite64" else handle[1]
            if call == "write":
                handle[1] += result
            self.add("write", handle[0], "write {} bytes at {} of {}".format(
                result, at, self.inode_name(handle[0])), at=at, content=content)
        elif call == "copy_file_range":
            source, target = self.open.get(fd_of(args[0])), self.open.get(fd_of(args[2]))
            if result <= 0 or target is None:
                return
            if source is None or args[1] != "NULL" or args[3] != "NULL":
                sys.exit("crash_states: a copy_file_range the check cannot follow")
            content = bytes(self.data[source[0]][source[1]:source[1] + result])
            at = target[1]
            source[1] += result
            target[1] += result
            self.add("write", target[0], "copy {} bytes to {} at {}".format(
                result, self.inode_name(target[0]), at), at=at, content=content)
        elif call in ("read", "pread64"):
            handle = self.open.get(fd_of(args[0]))
            if call == "read" and handle is not None and result > 0:
                handle[1] += result
        elif call == "lseek":
            handle = self.open.get(fd_of(args[0]))
            if handle is not None and result >= 0:
                handle[1] = result
        elif call == "ftruncate":
            handle = self.open.get(fd_of(args[0]))
            if handle is not None and result == 0:
                size = int(args[1])
                self.add("truncate", handle[0], "truncate {} to {}".format(
                    self.inode_name(handle[0]), size), size=size)
        elif call in ("fsync", "fdatasync"):
            handle = self.open.get(fd_of(args[0]))
            if handle is None or result != 0:
                return
            if handle[0] == "folder":
                self.add("force", None, "{} of the folder {}".format(call, handle[2] or "."), folder=handle[2])
            else:
                self.add("force", handle[0], "{} of {}".format(call, self.inode_name(handle[0])))
        elif call in ("link", "linkat"):
            old, new = (args[0], args[1]) if call == "link" else (args[1], args[3])
            old = self.name_of(path_of(old))
            new = self.name_of(path_of(new))
            if result == 0 and old in self.names and new is not None:
                self.add("create", None, "link {} to {}".format(new, old), name=new, target=self.names[old])
        elif call in ("unlink", "unlinkat"):
            name = self.name_of(path_of(args[0] if call == "unlink" else args[1]))
            if result == 0 and name in self.names:
                self.add("unlink", None, "unlink {}".format(name), name=name)
        elif call in ("rename", "renameat", "renameat2"):
            old, new = (args[0], args[1]) if call == "rename" else (args[1], args[3])
            old = self.name_of(path_of(old))
            new = self.name_of(path_of(new))
            if result == 0 and old in self.names and new is not None:
                if os.path.dirname(old) != os.path.dirname(new):
                    sys.exit("crash_states: a rename between folders, which the model leaves out")
                self.add("rename", None, "rename {} to {}".format(old, new), name=old, to=new)
        elif call == "close":
            self.open.pop(fd_of(args[0]), None)
        elif call in ("dup", "dup2", "dup3") or (call == "fcntl" and args[1].startswith("F_DUPFD")):
            handle = self.open.get(fd_of(args[0]))
            if handle is not None and result >= 0:
                self.open[result] = handle


def apply_op(op, names, data):
    if op.kind == "create":
        names[op.what["name"]] = op.what["target"]
    elif op.kind == "unlink":
        names.pop(op.what["name"], None)
    elif op.kind == "rename":
        names[op.what["to"]] = names.pop(op.what["name"])
    elif op.kind == "write":
        content, at = op.what["content"], op.what["at"]
        buf = data[op.inode]
        if len(buf) < at:
            buf.extend(bytes(at - len(buf)))
        buf[at:at + len(content)] = content
    elif op.kind == "truncate":
        buf = data[op.inode]
        size = op.what["size"]
        del buf[size:]
        buf.extend(bytes(size - len(buf)))


def torn(op):
    """`op` kept only in part: the first half of a write; None when it cannot be."""
    if op.kind != "write" or len(op.what["content"]) < 2:
        return None
    content = op.what["content"]
    return Op("write", op.inode, op.text + " (its first half)", at=op.what["at"],
              content=content[:len(content) // 2])


def kept_choices(pending):
    """The lists of a file's pending operations that a cut may keep."""
    n = len(pending)
    if n <= SUBSETS_UP_TO:
        chosen = [[pending[i] for i in range(n) if mask >> i & 1] for mask in range(1 << n)]
    else:
        chosen = [pending[:k] for k in range(n + 1)]
        chosen += [pending[:i] + pending[i + 1:] for i in range(n)]
    for k in range(1, n + 1):
        part = torn(pending[k - 1])
        if part is not None:
            chosen.append(pending[:k - 1] + [part])
    return chosen


def crash_states(recording):
    """Every (files, lost operations) that a cut after any operation may leave."""
    ops = recording.ops
    folders = sorted(recording.subfolders | {""})
    for t in range(len(ops) + 1):
        issued = ops[:t]
        durable, pending = [], []
        for folder in folders:
            changes = [(i, op) for i, op in enumerate(issued) if op.inode is None and op.folder == folder]
            forces = [i for i, op in changes if op.kind == "force"]
            last = forces[-1] if forces else -1
            durable += [op for i, op in changes if i <= last and op.kind != "force"]
            pending.append([op for i, op in changes if i > last])
        for ks in itertools.product(*(range(len(p) + 1) for p in pending)):
            kept = [op for p, k in zip(pending, ks) for op in p[:k]]
            names = dict(recording.initial)
            for op in sorted(durable + kept, key=ops.index):
                apply_op(op, names, None)
            lost = [op for p, k in zip(pending, ks) for op in p[k:]]
            inodes = sorted(set(names.values()))
            per_inode = []
            for inode in inodes:
                file_ops = [(i, op) for i, op in enumerate(issued) if op.inode == inode]
                forces = [i for i, op in file_ops if op.kind == "force"]
                cut = forces[-1] if forces else -1
                done = [op for i, op in file_ops if i <= cut and op.kind != "force"]
                waiting = [op for i, op in file_ops if i > cut]
                choices = []
                for kept in kept_choices(waiting):
                    data = {inode: bytearray(recording.initial_data.get(inode, b""))}
                    for op in done + kept:
                        apply_op(op, None, data)
                    choices.append((bytes(data[inode]), [op for op in waiting if op not in kept]))
                per_inode.append(choices)
            for combination in itertools.product(*per_inode):
                contents = {inode: c[0] for inode, c in zip(inodes, combination)}
                dropped = lost + [op for c in combination for op in c[1]]
                yield {name: contents[inode] for name, inode in names.items()}, dropped


# --- the commands -------------------------------------------------------------------

class Command:
    """`forced`: what the run forces, in order: the name each forced file has when the run
    ends (a new state file's content is forced under its private name), or a folder as
    "folder/".  Each is needed, by a rule above or by the argument in docs/HACKING.md; a
    force missing breaks a rule in some state, one more costs every run its wait."""

    def __init__(self, name, args, files, forced, subfolders=()):
        self.name, self.args, self.files, self.subfolders = name, args, files, subfolders
        self.forced = forced


def commands(quorvan, work):
    rng = random.Random(23)
    plain = rng.randbytes(5000)
    prep = tempfile.mkdtemp(prefix="prep.", dir=work)
    with open(os.path.join(prep, "plain"), "wb") as f:
        f.write(plain)
    for out in ("old.enc", "enc"):
        if run([quorvan, "-c", "plain", out], prep).returncode != 0:
            sys.exit("crash_states: the binary cannot encrypt")
    made = {n: open(os.path.join(prep, n), "rb").read() for n in os.listdir(prep)}
    state = {n: made[n] for n in STATE_SIZES}
    outputs = {"plain": plain, "old.enc": made["old.enc"], "enc": made["enc"]}
    return plain, made["enc"], [
        # counter.bin is not forced: iv.bin alone keeps every later IV new.
        Command("-c beside state files", ["-c", "plain", "out"], {**outputs, **state}, ["iv.bin"]),
        # The output in a folder of its own, whose entries reach the disk on their own
        # schedule: within one folder, a kept output's name keeps the state files' too.
        Command("-c in a new folder", ["-c", "plain", "keep/out"], {"plain": plain},
                ["iv.bin", "counter.bin", "iv.bin", "./"], ["keep"]),
        # A new iv.bin beside the old count: a lost name would bring back this run's IV.
        Command("-c beside counter.bin alone", ["-c", "plain", "keep/out"],
                {**outputs, "counter.bin": state["counter.bin"]}, ["iv.bin", "iv.bin", "./"], ["keep"]),
        # A new counter.bin beside iv.bin: its name may be lost, and its folder is not forced.
        Command("-c beside iv.bin alone", ["-c", "plain", "keep/out"],
                {**outputs, "iv.bin": state["iv.bin"]}, ["counter.bin", "iv.bin"], ["keep"]),
        Command("-d to a new output", ["-d", "enc", "out"], {"enc": made["enc"], **state}, []),
        Command("-d over an existing output", ["-d", "enc", "out"],
                {"enc": made["enc"], "out": rng.randbytes(7000), "temp.bin": rng.randbytes(3000), **state}, []),
        Command("-d f f", ["-d", "enc", "enc"], {"enc": made["enc"], **state}, ["enc", "./"]),
    ]


def put(folder, files, subfolders=()):
    for name in subfolders:
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    for name, content in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)


def record(quorvan, work, command):
    folder = os.path.realpath(tempfile.mkdtemp(prefix="traced.", dir=work))
    put(folder, command.files, command.subfolders)
    log = folder + ".log"
    r = run(["strace", "-f", "-y", "-qq", "-x", "-s", str(1 << 24), "-e", "trace=" + TRACED, "-o", log,
             quorvan] + command.args, folder, env=traceable_environment())
    if r.returncode != 0:
        sys.exit("crash_states: the traced run of '{}' failed: {}".format(
            command.name, (r.stdout + r.stderr).decode(errors="replace")))
    recording = Recording(folder, command.subfolders, command.files)
    for call, args, result in calls(log):
        recording.record(call, args, result)
    return recording


def forced_names(recording):
    """What the run forced, in the form of Command.forced."""
    final = {inode: name for name, inode in recording.names.items()}
    return [(op.folder or ".") + "/" if op.inode is None else final.get(op.inode, op.text)
            for op in recording.ops if op.kind == "force"]


def broken_rule(quorvan, work, command, files, plain, encrypted):
    """The rule that the state `files` breaks, or None."""
    source = command.args[1]
    if command.args[2] == source:
        if files.get(source) not in (plain, encrypted):
            return "{} holds neither the ciphertext nor the plaintext ({} bytes)".format(
                source, len(files.get(source) or b""))
    elif files.get(source) != command.files[source]:
        return "the input {} is not whole".format(source)
    for name, size in STATE_SIZES.items():
        if name in files and len(files[name]) < size:
            return "{} holds {} bytes".format(name, len(files[name]))
    folder = tempfile.mkdtemp(prefix="state.", dir=work)
    try:
        put(folder, files, command.subfolders)
        put(folder, {"probe": b"probe"})
        r = run([quorvan, "-c", "probe", "probe.enc"], folder)
        if r.returncode != 0:
            return "the next -c fails: " + r.stdout.decode(errors="replace").strip()
        with open(os.path.join(folder, "probe.enc"), "rb") as f:
            iv = f.read(32)
    finally:
        shutil.rmtree(folder)
    # A private name that a cut left behind is litter, not an output: no run reads it.
    holders = [n for n, c in files.items()
               if n not in STATE_SIZES and not n.startswith(".quorvan-") and c[:32] == iv]
    if holders:
        return "the next -c gets the IV that {} holds".format(", ".join(sorted(holders)))
    return None


def check(quorvan, work, label, forces_too):
    """Checks every command, and with `forces_too` what each forces; the names of those
    with a bad state or other forces."""
    plain, encrypted, cmds = commands(quorvan, work)
    bad = []
    for command in cmds:
        recording = record(quorvan, work, command)
        forced = forced_names(recording)
        if forces_too and forced != command.forced:
            print("{}: {}: forces {}, not {}".format(label, command.name, forced or "nothing",
                                                     command.forced or "nothing"))
            bad.append(command.name)
            continue
        seen = set()
        for files, lost in crash_states(recording):
            key = tuple(sorted((n, hashlib.sha256(c).digest()) for n, c in files.items()))
            if key in seen:
                continue
            seen.add(key)
            rule = broken_rule(quorvan, work, command, files, plain, encrypted)
            if rule:
                print("{}: {}: BAD state ({} checked): {}".format(label, command.name, len(seen), rule))
                print("    lost: " + ("; ".join(str(op) for op in lost) or "nothing"))
                bad.append(command.name)
                break
        else:
            print("{}: {}: {} operations, {} states checked, all good".format(
                label, command.name, len(recording.ops), len(seen)))
    return bad


def build_old(commit, work):
    """Builds `commit`'s program from git archive; its path."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    source = os.path.join(work, "old-source")
    build = os.path.join(work, "old-build")
    os.mkdir(source)
    archive = subprocess.run(["git", "-C", here, "archive", commit], stdout=subprocess.PIPE, check=True)
    subprocess.run(["tar", "-x", "-C", source], input=archive.stdout, check=True)
    jobs = str(min(os.cpu_count() or 1, 8))
    subprocess.run(["cmake", "-S", source, "-B", build, "-DQUORVAN_BUILD_TESTS=OFF",
                    "-DQUORVAN_BUILD_BENCH=OFF", "-DQUORVAN_BUILD_EXAMPLES=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", jobs, "--target", "quorvan"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "quorvan")


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--prove-with", metavar="COMMIT")
    parser.add_argument("quorvan", nargs="?", default=os.path.join(here, "build", "quorvan"))
    options = parser.parse_args()
    quorvan = os.path.abspath(options.quorvan)
    problem = strace_problem("crash_states", quorvan)
    if problem:
        print(problem, file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="quorvan-crash.")
    try:
        if options.prove_with:
            old = build_old(options.prove_with, work)
            found = check(old, work, options.prove_with[:12], False)
            missed = [name for name in PROVEN if name not in found]
            if missed:
                print("crash_states: no bad state found without the forced writes for: " + ", ".join(missed))
                return 1
        return 1 if check(quorvan, work, "this build", True) else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
