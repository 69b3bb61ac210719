#!/usr/bin/env python3
"""Checks that every include of the program's own headers runs down the layers.

The layers, lowest first; a file may include headers of its own layer and of the layers
before it, never of a later one:

    platform -> cipher -> library -> filecrypt -> cli

include/quorvan/ is the library's public header and counts as the library layer, but for
quorvan/sizes.h, the format's two sizes, which the cipher layer names too.  The
check also refuses a circle of includes between files, and an include of one of our
headers that names no layer folder.  Run as a test; prints each offending include and
exits 1, or prints one line and exits 0.

Usage: check_layers.py [SOURCE_ROOT]   (default: the parent of this script's folder)
"""

import pathlib
import re
import sys

LAYERS = ["platform", "cipher", "library", "filecrypt", "cli"]
PUBLIC_HEADERS = {"quorvan": "library"}  # include/<name>/ belongs to that layer
PUBLIC_HEADER_LAYERS = {"quorvan/sizes.h": "cipher"}  # one public header placed lower
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = ("*.h", "*.cpp", "*.h.in")
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.MULTILINE)
# The C++ standard library: the C++23 headers and the C library's <cNAME> forms.
STANDARD_HEADERS = set("""
    algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex
    concepts condition_variable coroutine deque exception execution expected filesystem
    flat_map flat_set format forward_list fstream functional future generator
    initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale
    map mdspan memory memory_resource mutex new numbers numeric optional ostream print
    queue random ranges ratio regex scoped_allocator semaphore set shared_mutex
    source_location span spanstream sstream stack stacktrace stdexcept stdfloat stop_token
    streambuf string string_view strstream syncstream system_error thread tuple
    type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant
    vector version
    cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal
    cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype
""".split())
# The compiler's own headers for the processor's instructions.
INTRINSIC_HEADER = re.compile(r"^(\w*intrin\.h|arm_neon\.h|arm_acle\.h|cpuid\.h)$")
SYSTEM_SOURCE = re.compile(r"^platform/[^/]+_(posix|win32)\.cpp$")


def layer_of_include(target):
    if target in PUBLIC_HEADER_LAYERS:
        return PUBLIC_HEADER_LAYERS[target]
    top = target.split("/", 1)[0]
    if top in LAYERS:
        return top
    return PUBLIC_HEADERS.get(top)


def source_files(root):
    for layer in LAYERS:
        for pattern in SOURCES:
            for path in sorted((root / layer).rglob(pattern)):
                yield layer, path
    for name, layer in PUBLIC_HEADERS.items():
        for path in sorted((root / "include" / name).rglob("*.h")):
            yield PUBLIC_HEADER_LAYERS.get(path.relative_to(root / "include").as_posix(), layer), path


def resolve(root, target):
    for base in (root, root / "include"):
        if (base / target).is_file():
            return (base / target).resolve()
    return None


def find_circle(graph):
    """Returns one circle of includes as a list of files, or None."""
    state = {}  # absent: unseen, 1: on the current path, 2: done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for nxt in graph.get(node, ()):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
    problems = []
    graph = {}
    checked = 0
    for layer, path in source_files(root):
        checked += 1
        rank = LAYERS.index(layer)
        text = path.read_text(encoding="utf-8")
        edges = graph.setdefault(path.resolve(), [])
        relative = path.relative_to(root).as_posix()
        if not SYSTEM_SOURCE.match(relative):
            for header in SYSTEM_INCLUDE.findall(text):
                if header not in STANDARD_HEADERS and not INTRINSIC_HEADER.match(header):
                    problems.append(f"{relative}: #include <{header}> is a system header: only "
                                    "platform/*_posix.cpp and platform/*_win32.cpp may include one")
        for target in INCLUDE.findall(text):
            if "/" not in target:
                continue  # a generated header of the build, or a sibling by bare name
            target_layer = layer_of_include(target)
            where = f"{path.relative_to(root)}: #include \"{target}\""
            if target_layer is None:
                problems.append(f"{where} names no layer ({', '.join(LAYERS)})")
                continue
            if LAYERS.index(target_layer) > rank:
                problems.append(f"{where} runs upward: {layer} may not use {target_layer}")
            resolved = resolve(root, target)
            if resolved is None:
                problems.append(f"{where}: no such header")
            else:
                edges.append(resolved)
    circle = find_circle(graph)
    if circle:
        problems.append("includes run in a circle: " + " -> ".join(str(p.relative_to(root)) for p in circle))
    if problems:
        print("\n".join(problems))
        return 1
    print(f"layers: {checked} files, every include runs down {' -> '.join(LAYERS)}, "
          "system headers only in the platform's system sources")
    return 0


if __name__ == "__main__":
    sys.exit(main())
