#!/usr/bin/env python3
"""Estimates the AArch64 kernels' cycles per block with llvm-mca, without an arm64 machine.

Emulated timings say nothing about a real core, so this compiles the kernels' sources for
AArch64 exactly as the build does (the commands of an AArch64 build's
compile_commands.json, with -S in place of -c), cuts the inner loops out of the compiled
assembly, lays them out as the loop runs them for one data block (stage count 6: five
rounds) and lets llvm-mca schedule that straight-line trace over many iterations on a
core's model.  The figure is the model's steady-state cycles per block; llvm-mca knows no
caches and no branch predictor, and assumes that loads hit the first-level cache, which
holds every table of these kernels.

Each KERNELS entry says which loop of which function is one block's work:
  * "innermost": the largest loop that contains no other loop, run `repeat` times;
  * "outer": the largest loop that contains another, its inner loops run `inner` times
    each, the whole run `repeat` times;
  * "whole": the function from its entry to its return, every loop in it run `inner`
    times and every call to a function matching `inline` replaced by that function's
    own whole path, the whole run `repeat` times.
The result is divided by `blocks` (blocks carried by one pass of the trace).  Branches
and labels are dropped: the trace is the path the loop takes (on a forward branch, the
path that falls through).  A kernel added to the build gets its row by a new entry here.

The table path, the portable kernel that looked bytes up by their value until the
portable path gave up secret-indexed loads, is compiled from the tree of TABLE_REVISION
(a commit of main, whose history is never rewritten): it is what the other kernels'
speed-ups are counted against.

Usage: mca_estimate.py [--build DIR] [--mcpu CPU]... [--llvm-mca PATH] [--keep DIR]
  --build     an AArch64 build tree (default build-arm64); configured here if absent
  --mcpu      the cores' models (default neoverse-n1 and cortex-a72)
  --keep      writes the compiled assembly and the traces there for inspection
Prints one Markdown table: cycles per block for every kernel and model, and the table
path's cycles over each kernel's on the same model.
"""

import argparse
import dataclasses
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
ROUNDS = 5  # stage count 6, the data transform's
TABLE_REVISION = "fda8834636d9508a7a2de93b0ec3b29f4063537e"  # the last tree with the table path


@dataclasses.dataclass
class Kernel:
    path: str
    kind: str  # chain or blocks
    source: str
    function: str  # a regular expression on the mangled name
    loop: str  # innermost, outer or whole
    repeat: int
    inner: int
    blocks: int
    note: str
    revision: str = None  # the tree to take `source` from; None: this one
    inline: str = None  # whole: calls to functions matching this are followed
    lookups: int = 0  # four-register table lookups (tbl, tbx) one trace must hold, if not 0


KERNELS = [
    # Both table kernels run every block's rounds through feistel_scalar: one outer
    # iteration per round, one inner iteration per output byte.
    Kernel("table", "chain", "cipher/round_portable.cpp", r"feistel_scalar", "outer", ROUNDS, 16, 1,
           "feistel_scalar: 16 output bytes a round, 5 rounds", revision=TABLE_REVISION),
    Kernel("table", "blocks", "cipher/round_portable.cpp", r"feistel_scalar", "outer", ROUNDS, 16, 1,
           "the same rounds as the chain, one block at a time", revision=TABLE_REVISION),
    # The portable kernels run one block at a time through round_function: its operand
    # loop (16 columns) and two calls of lookup, whose loop scans 16 rows of the table.
    Kernel("portable", "chain", "cipher/round_portable.cpp", r"round_function", "whole", ROUNDS, 16, 1,
           "round_function with both lookups: 5 rounds", inline=r"lookup"),
    Kernel("portable", "blocks", "cipher/round_portable.cpp", r"round_function", "whole", ROUNDS, 16, 1,
           "the same rounds as the chain, one block at a time", inline=r"lookup"),
    # The chain: one outer iteration per block, rounds 2 to 4 in the inner loop, then the
    # last round beside the next block's first.
    Kernel("neon", "chain", "cipher/round_neon.cpp", r"keyed_chain_simd", "outer", 1, ROUNDS - 2, 1,
           "one block: 3 single rounds, 1 paired round", lookups=8 * ROUNDS),
    # Decryption: one loop iteration is one round of four blocks.
    Kernel("neon", "blocks", "cipher/round_neon.cpp", r"keyed_blocks_simd", "innermost", ROUNDS, 0, 4,
           "5 rounds of 4 blocks in flight", lookups=8 * ROUNDS * 4),
]

BRANCHES = {"b", "br", "cbz", "cbnz", "tbz", "tbnz", "ret", "bl", "blr"}
CONDITIONS = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le",
              "al"}


def is_branch(mnemonic):
    if mnemonic in BRANCHES:
        return True
    base = mnemonic[2:] if mnemonic.startswith("b.") else mnemonic[1:] if mnemonic.startswith("b") else ""
    return base in CONDITIONS


def functions(assembly):
    """Yields (name, lines) for every function; lines are labels and instructions."""
    name = None
    body = []
    for raw in assembly.splitlines():
        line = raw.split("//")[0].rstrip()
        text = line.strip()
        if not text:
            continue
        if re.match(r"^[A-Za-z_][\w.$]*:$", text) and not line.startswith((" ", "\t")):
            if not text.startswith(".L"):
                if name:
                    yield name, body
                name, body = text[:-1], []
                continue
        if name is None:
            continue
        if text.startswith(".L") and text.endswith(":"):
            body.append(text)
        elif not text.startswith("."):
            body.append(text)
        elif text.startswith(".size"):
            yield name, body
            name, body = None, []
    if name:
        yield name, body


def mnemonic_of(line):
    return line.split(None, 1)[0]


def loops(body):
    """(start, end) index pairs: a label and a later branch back to it."""
    where = {line[:-1]: i for i, line in enumerate(body) if line.endswith(":")}
    found = set()
    for j, line in enumerate(body):
        if line.endswith(":") or not is_branch(mnemonic_of(line)):
            continue
        target = line.replace(",", " ").split()[-1]
        if target in where and where[target] < j:
            found.add((where[target], j))
    return sorted(found)


def inside(a, b):
    return b[0] <= a[0] and a[1] <= b[1] and a != b


def for_llvm(line):
    """GNU as spells a byte-vector immediate sign-extended (0xffffffffffffff80); llvm-mca
    takes its byte."""
    match = re.match(r"^(movi\s+v\d+\.(?:8|16)b,\s*)(0x[0-9a-f]+|\d+)$", line)
    if match:
        return f"{match.group(1)}{int(match.group(2), 0) & 0xFF}"
    return line


def expand(body, loop, all_loops, inner):
    """The loop's body once, each loop directly inside it `inner` times, no branches."""
    nested = [x for x in all_loops if inside(x, loop) and not any(inside(x, y) and inside(y, loop)
                                                                   for y in all_loops)]
    out = []
    i = loop[0]
    while i <= loop[1]:
        child = next((x for x in nested if x[0] == i), None)
        if child:
            piece = expand(body, child, all_loops, inner)
            out.extend(piece * inner)
            i = child[1] + 1
            continue
        line = body[i]
        if not line.endswith(":") and not is_branch(mnemonic_of(line)):
            out.append(for_llvm(line))
        i += 1
    return out


def own_size(loop, all_loops):
    size = loop[1] - loop[0]
    for x in all_loops:
        if inside(x, loop) and not any(inside(x, y) and inside(y, loop) for y in all_loops):
            size -= x[1] - x[0]
    return size


def whole_path(body, inner, callees, start=0, end=None):
    """The path from `start` to the return: loops run `inner` times, calls to `callees`
    (name -> path) replaced by their paths, other calls and every branch dropped."""
    end = len(body) if end is None else end
    out = []
    i = start
    while i < end:
        line = body[i]
        if line.endswith(":"):
            label = line[:-1]
            back = next((j for j in range(i + 1, end) if not body[j].endswith(":") and
                         is_branch(mnemonic_of(body[j])) and body[j].replace(",", " ").split()[-1] == label),
                        None)
            if back is not None:
                out.extend(whole_path(body, inner, callees, i + 1, back) * inner)
                i = back + 1
            else:
                i += 1
            continue
        mnemonic = mnemonic_of(line)
        if mnemonic == "ret":
            break
        if mnemonic == "bl":
            out.extend(callees.get(line.split()[1], []))
        elif not is_branch(mnemonic):
            out.append(for_llvm(line))
        i += 1
    return out


def trace_of(kernel, assembly):
    if kernel.loop == "whole":
        bodies = dict(functions(assembly))
        callees = {name: whole_path(body, kernel.inner, {}) for name, body in bodies.items()
                   if re.search(kernel.inline, name)}
        for name, body in bodies.items():
            if re.search(kernel.function, name):
                return whole_path(body, kernel.inner, callees) * kernel.repeat
        raise SystemExit(f"mca_estimate: no function matching {kernel.function} in {kernel.source}")
    for name, body in functions(assembly):
        if not re.search(kernel.function, name):
            continue
        all_loops = loops(body)
        if kernel.loop == "innermost":
            pool = [x for x in all_loops if not any(inside(y, x) for y in all_loops)]
        else:
            pool = [x for x in all_loops if any(inside(y, x) for y in all_loops)]
        if not pool:
            break
        chosen = max(pool, key=lambda x: own_size(x, all_loops))
        trace = expand(body, chosen, all_loops, kernel.inner) * kernel.repeat
        # Four quarters for each of a round's two lookups: a trace with another count is
        # not the work it claims (the compiler laid the code out otherwise, or put a call
        # in the loop).
        found = sum(1 for line in trace if re.match(r"^tb[lx]\s+v\d+\.16b,\s*\{v\d+\.16b\s*-\s*v\d+", line))
        if kernel.lookups and found != kernel.lookups:
            raise SystemExit(f"mca_estimate: the {kernel.kind}/{kernel.path} trace holds {found} four-register "
                             f"table lookups, not {kernel.lookups}: its loop is not where this script looks")
        return trace
    raise SystemExit(f"mca_estimate: no {kernel.loop} loop in a function matching {kernel.function} "
                     f"in {kernel.source}")


def configure(build):
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_SYSTEM_NAME=Linux",
                    "-DCMAKE_SYSTEM_PROCESSOR=aarch64", "-DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++",
                    "-DQUORVAN_BUILD_TESTS=OFF", "-DQUORVAN_BUILD_BENCH=OFF", "-DQUORVAN_BUILD_EXAMPLES=OFF"],
                   check=True, stdout=subprocess.DEVNULL)


def tree_at(revision, scratch):
    """The sources of `revision`, unpacked under `scratch`."""
    tree = scratch / f"tree-{revision[:12]}"
    if not tree.is_dir():
        tree.mkdir(parents=True)
        # The lowest layer was posix/ before it held the Windows sources too.
        top = subprocess.run(["git", "-C", str(ROOT), "ls-tree", "--name-only", revision],
                             check=True, capture_output=True, text=True).stdout.split()
        lowest = "platform" if "platform" in top else "posix"
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", revision, "cipher", lowest],
                                 check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(tree)], input=archive, check=True)
    return tree


def compile_to_assembly(build, source, out, tree=None):
    """`source` compiled as the build compiles it; from `tree` in place of this one if given."""
    database = json.loads((build / "compile_commands.json").read_text())
    entry = next((e for e in database if e["file"].endswith(source)), None)
    if entry is None:
        raise SystemExit(f"mca_estimate: {source} is not in {build}/compile_commands.json")
    words = shlex.split(entry["command"])
    if tree is not None:
        words = [f"-I{tree}" if w == f"-I{ROOT}" else w for w in words]
        entry = dict(entry, file=str(tree / source))
    command = []
    skip = False
    for w in words:
        if skip:
            skip = False
            continue
        if w in ("-o", "-c"):
            skip = True
            continue
        command.append(w)
    command += ["-S", "-o", str(out), entry["file"]]
    subprocess.run(command, check=True, cwd=entry["directory"])
    return out.read_text()


def cycles(llvm_mca, mcpu, trace_file):
    iterations = 200
    result = subprocess.run([llvm_mca, "-mtriple=aarch64-linux-gnu", f"-mcpu={mcpu}",
                             f"-iterations={iterations}", str(trace_file)],
                            check=True, capture_output=True, text=True)
    if "error" in result.stderr:
        raise SystemExit(f"mca_estimate: llvm-mca refused {trace_file}:\n{result.stderr}")
    total = re.search(r"Total Cycles:\s+(\d+)", result.stdout)
    return int(total.group(1)) / iterations


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build-arm64"))
    parser.add_argument("--mcpu", action="append")
    parser.add_argument("--llvm-mca", default=os.environ.get("LLVM_MCA", "llvm-mca-14"))
    parser.add_argument("--keep")
    args = parser.parse_args()
    models = args.mcpu or ["neoverse-n1", "cortex-a72"]
    build = pathlib.Path(args.build)
    if not (build / "compile_commands.json").is_file():
        configure(build)

    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(args.keep or scratch)
        work.mkdir(parents=True, exist_ok=True)
        assembly = {}
        for source, revision in sorted({(k.source, k.revision or "") for k in KERNELS}):
            tree = tree_at(revision, work) if revision else None
            stem = pathlib.Path(source).stem + (f"-{revision[:12]}" if revision else "")
            assembly[(source, revision)] = compile_to_assembly(build, source, work / (stem + ".s"), tree)
        figures = {}
        for k in KERNELS:
            trace = trace_of(k, assembly[(k.source, k.revision or "")])
            trace_file = work / f"{k.path}_{k.kind}.s"
            trace_file.write_text("\n".join(trace) + "\n")
            for mcpu in models:
                figures[(k.path, k.kind, mcpu)] = cycles(args.llvm_mca, mcpu, trace_file) / k.blocks

    print(f"llvm-mca: {args.llvm_mca}; cycles per block, stage count 6 ({ROUNDS} rounds)\n")
    print("| kernel | what one trace is | " + " | ".join(f"-mcpu={m}" for m in models) + " | " +
          " | ".join(f"table / kernel, {m}" for m in models) + " |")
    print("|---|---|" + "---:|" * (2 * len(models)))
    for k in KERNELS:
        row = [f"{k.kind}/{k.path}", k.note]
        row += [f"{figures[(k.path, k.kind, m)]:.0f}" for m in models]
        row += [f"{figures[('table', k.kind, m)] / figures[(k.path, k.kind, m)]:.1f}" for m in models]
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
