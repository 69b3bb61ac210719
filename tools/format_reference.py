#!/usr/bin/env python3
"""An independent reader and writer of the quorvan file format.

Written from docs/FORMAT.md alone, without the C++ sources, so that the document is
tested rather than trusted: if this script reproduces the frozen known answers, the
document is precise enough to write a compatible implementation.

    tools/format_reference.py --check DATA_DIR
    tools/format_reference.py --check-known-answers DATA_DIR/known_answers.txt
    tools/format_reference.py --check-frozen PLAIN CIPHER   (DATA_DIR/frozen_*.bin)
    tools/format_reference.py encrypt --key HEX40 --iv HEX64 PLAIN_IN CIPHER_OUT
    tools/format_reference.py decrypt --key HEX40 CIPHER_IN PLAIN_OUT
    (instead of --key HEX40: --word WORD [--preset PRESET], a key typed at quorvan's prompt)

--check runs every check: the known answers, the frozen pair, and the worked examples
printed in FORMAT.md itself (sections 1, 2, 3.5 and 4).  The checks exit 0 with one summary
line when everything matches, and 1 with a message naming the first mismatch otherwise.

Comments of the form "FORMAT.md 3.4" name the section each piece follows.
Python 3 standard library only.
"""

import argparse
import functools
import hashlib
import os
import pathlib
import sys
import time

BLOCK_SIZE = 32  # FORMAT.md conventions: a block is 32 bytes
HALF_SIZE = 16  # left half bytes 0..15, right half bytes 16..31
KEY_SIZE = 20  # FORMAT.md 2: the key is exactly 20 bytes
DATA_STAGE_COUNT = 6  # FORMAT.md 1 (Chaining) and 3.3: feistel_keyed at stage count 6
MIX_STAGE_COUNT = 32  # FORMAT.md 3.4, mixing pass: feistel_fixed(S, 32)
DRAW_STAGE_COUNT = 4  # FORMAT.md 3.4, generator: feistel_fixed(X, 4)
MIXING_PASSES = 4  # FORMAT.md 3.4 steps 2 and 6: four passes each


class Mismatch(Exception):
    """A computed value differs from the one the document or a data file gives."""


# --------------------------------------------------------------------------------------
# FORMAT.md 3.1: fixed tables, drawn from SHAKE-256 over short ASCII labels
# --------------------------------------------------------------------------------------

def shake(label, size):
    """The first `size` bytes of SHAKE-256(label)."""
    return hashlib.shake_256(label.encode("ascii")).digest(size)


def shake_stream(label):
    """The bytes of SHAKE-256(label) one by one.  16 shuffles draw 240 bytes plus a few
    rejections, so 4096 bytes are far more than ever needed."""
    return iter(shake(label, 4096))


def fisher_yates_row(stream):
    """FORMAT.md 3.1: one shuffle of 0..15, for i = 15 down to 1 with m = i + 1,
    drawing b until b < 256 - (256 mod m), then exchanging entries i and b mod m."""
    row = list(range(16))
    for i in range(15, 0, -1):
        m = i + 1
        limit = 256 - (256 % m)
        b = next(stream)
        while b >= limit:
            b = next(stream)
        j = b % m
        row[i], row[j] = row[j], row[i]
    return row


def fixed_tables():
    """FORMAT.md 3.1: sbox_base, nibble_fixed, schedule_seed, default_iv."""
    stream = shake_stream("quorvan/nibble_fixed")  # the rows share one stream, row 0 first
    return {
        "sbox_base": list(shake("quorvan/sbox_base", 256)),
        "nibble_fixed": [fisher_yates_row(stream) for _ in range(16)],
        "schedule_seed": list(shake("quorvan/schedule_seed", 32)),
        "default_iv": list(shake("quorvan/default_iv", 32)),
    }


FIXED = fixed_tables()


# --------------------------------------------------------------------------------------
# FORMAT.md 3.2: round functions
# --------------------------------------------------------------------------------------

def mix(s):
    """FORMAT.md 3.2 steps 2-4: t = A + B from the sixteen bytes s0..s15 (~x is x ^ 255)."""
    s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15 = s
    a = (((s0 | s1) + (s2 | s3)) & 0xFF) ^ ((s4 + s5 + (s6 ^ s7)) & 0xFF)
    b = ((((s8 ^ 0xFF) ^ s9) + (s10 & (s11 ^ 0xFF))) & 0xFF) \
        ^ (((s12 ^ (s13 ^ 0xFF)) + (s14 ^ s15)) & 0xFF)
    return (a + b) & 0xFF


def substituted(state, h):
    """sbox[h[j]] for j = 0 .. 15, so that FORMAT.md 3.2 step 1, s_k = sbox[h[tab[i][k]]],
    becomes a lookup of entry tab[i][k] of this list."""
    sbox = state.sbox
    return [sbox[x] for x in h]


def round_fixed(state, h):
    """FORMAT.md 3.2: out[i] = t, with tab = nibble_fixed."""
    sh = substituted(state, h)
    return [mix([sh[k] for k in row]) for row in FIXED["nibble_fixed"]]


def round_keyed(state, h):
    """FORMAT.md 3.2: out[i] = t + byte_perm[t] + byte_perm[i], with tab = nibble_keyed."""
    sh, perm = substituted(state, h), state.byte_perm
    out = []
    for i, row in enumerate(state.nibble_keyed):
        t = mix([sh[k] for k in row])
        out.append((t + perm[t] + perm[i]) & 0xFF)
    return out


# --------------------------------------------------------------------------------------
# FORMAT.md 3.3: Feistel transforms
# --------------------------------------------------------------------------------------

def feistel_rounds(state, block, stage_count, round_function):
    """FORMAT.md 3.3 steps 1-2: n - 1 rounds of Ls = Rs-1, Rs = Ls-1 ^ F(Rs-1)."""
    assert len(block) == BLOCK_SIZE and 1 <= stage_count <= 32
    left, right = list(block[:HALF_SIZE]), list(block[HALF_SIZE:])
    for _ in range(stage_count - 1):
        f = round_function(state, right)
        left, right = right, [x ^ y for x, y in zip(left, f)]
    return left, right


def feistel_fixed(state, block, stage_count):
    """FORMAT.md 3.3 step 3: outputs Lm then Rm."""
    left, right = feistel_rounds(state, block, stage_count, round_fixed)
    return left + right


def feistel_keyed(state, block, stage_count=DATA_STAGE_COUNT):
    """FORMAT.md 3.3 step 3: outputs Rm then Lm (so it is its own inverse)."""
    left, right = feistel_rounds(state, block, stage_count, round_keyed)
    return right + left


# --------------------------------------------------------------------------------------
# FORMAT.md 3.4: key schedule
# --------------------------------------------------------------------------------------

class KeyTables:
    """FORMAT.md 3.2: the three tables through which the key acts."""

    def __init__(self):
        self.sbox = [0] * 256
        self.nibble_keyed = [[0] * 16 for _ in range(16)]
        self.byte_perm = [0] * 256


def mixing_pass(state, s):
    """FORMAT.md 3.4, mixing pass: G = feistel_fixed(S, 32); sbox[n] ^= G[n mod 32];
    returns G, the new S."""
    g = feistel_fixed(state, s, MIX_STAGE_COUNT)
    state.sbox = [v ^ g[n % BLOCK_SIZE] for n, v in enumerate(state.sbox)]
    return g


class Generator:
    """FORMAT.md 3.4, generator: state X; a draw replaces X by feistel_fixed(X, 4)."""

    def __init__(self, state, x):
        self.state = state
        self.x = list(x)

    def draw(self):
        self.x = feistel_fixed(self.state, self.x, DRAW_STAGE_COUNT)


def fill_permutation(generator, target):
    """FORMAT.md 3.4, fill permutation over a target of P entries (filled in place).
    An accepted candidate costs one draw, a rejected one two."""
    size = len(target)
    for c in range(size):
        while True:
            generator.draw()  # step 1
            candidate = generator.x[7] % size
            if candidate in target[:c]:  # step 2: draw once more, discard, retry
                generator.draw()
                continue
            target[c] = candidate  # step 3
            break


def key_setup(key):
    """FORMAT.md 3.4 steps 1-6: fills the key tables from the 20 key bytes."""
    key = list(key)
    if len(key) != KEY_SIZE:
        raise ValueError(f"a key is {KEY_SIZE} bytes, not {len(key)}")
    state = KeyTables()
    # Step 1.
    state.sbox = [FIXED["sbox_base"][n] ^ key[n % KEY_SIZE] for n in range(256)]
    # Step 2.
    s = list(FIXED["schedule_seed"])
    for _ in range(MIXING_PASSES):
        s = mixing_pass(state, s)
    # Steps 3 and 4 share one generator, started from S after step 2, never reset.
    generator = Generator(state, s)
    for row in state.nibble_keyed:
        fill_permutation(generator, row)
    fill_permutation(generator, state.byte_perm)
    # Step 5: remove the key bytes of step 1.
    state.sbox = [v ^ key[n % KEY_SIZE] for n, v in enumerate(state.sbox)]
    # Step 6: four more passes, continuing from S as step 2 left it.
    for _ in range(MIXING_PASSES):
        s = mixing_pass(state, s)
    return state


@functools.lru_cache(maxsize=8)
def tables_for(key):
    """key_setup of a key (bytes), kept for the next file under the same key; the
    tables are only read after key_setup, never changed."""
    return key_setup(key)


# --------------------------------------------------------------------------------------
# FORMAT.md 1: file layout and chaining (CBC)
# --------------------------------------------------------------------------------------

def xor(a, b):
    return [x ^ y for x, y in zip(a, b)]


def plaintext_blocks(plain):
    """FORMAT.md 1: P1 .. PN-1 are the whole 32-byte blocks; the final block PN holds
    the r leftover bytes, zero fill, and r in byte 31 (always present)."""
    whole = len(plain) // BLOCK_SIZE
    blocks = [list(plain[BLOCK_SIZE * i:BLOCK_SIZE * (i + 1)]) for i in range(whole)]
    tail = list(plain[BLOCK_SIZE * whole:])
    r = len(tail)
    blocks.append(tail + [0] * (BLOCK_SIZE - 1 - r) + [r])
    return blocks


def encrypt(key, iv, plain):
    """FORMAT.md 1: C0 = IV, then Ci = T(Pi ^ Ci-1) for i = 1 .. N."""
    if len(iv) != BLOCK_SIZE:
        raise ValueError(f"an IV is {BLOCK_SIZE} bytes, not {len(iv)}")
    state = tables_for(bytes(key))
    previous = list(iv)
    out = bytearray(iv)
    for block in plaintext_blocks(plain):
        previous = feistel_keyed(state, xor(block, previous))
        out += bytes(previous)
    return bytes(out)


class NotAnEncryption(Exception):
    """FORMAT.md 1: quorvan's "Error wrong key or damaged file"."""


def decrypt(key, cipher):
    """FORMAT.md 1, reading a file, steps 1-5: Pi = T(Ci) ^ Ci-1; the last byte of the
    decrypted stream is r, and L = 32·N - 32 + r."""
    n = len(cipher) // BLOCK_SIZE - 1  # step 2: 1..31 trailing bytes are ignored
    if n < 1:
        raise NotAnEncryption("no whole block after the IV")
    state = tables_for(bytes(key))
    previous = list(cipher[:BLOCK_SIZE])  # step 1
    stream = bytearray()
    for i in range(1, n + 1):  # step 3
        block = list(cipher[BLOCK_SIZE * i:BLOCK_SIZE * (i + 1)])
        stream += bytes(xor(feistel_keyed(state, block), previous))
        previous = block
    r = stream[-1]  # step 4
    if r > BLOCK_SIZE - 1:
        raise NotAnEncryption(f"tail count {r} is above 31")
    return bytes(stream[:BLOCK_SIZE * n - BLOCK_SIZE + r])  # step 5


# --------------------------------------------------------------------------------------
# FORMAT.md 2: keys made from a typed word
# --------------------------------------------------------------------------------------

DEFAULT_PRESET = b"qhzkwmrvxtfjbnpsgdly"  # FORMAT.md 2: the default QUORVAN_KEY_PRESET


def typed_key(word, preset=DEFAULT_PRESET):
    """FORMAT.md 2: the 20 key bytes of a typed word, as bytes (None: no word typed)."""
    if word is None:
        return bytes(preset)
    word = word[:KEY_SIZE]
    if len(word) == KEY_SIZE:
        return bytes(word)
    return bytes(word) + b"\0" + bytes(preset[len(word) + 1:])


# --------------------------------------------------------------------------------------
# FORMAT.md 4: state files and the IV derivation of "-c"
# --------------------------------------------------------------------------------------

def derive_iv(chain, counter):
    """FORMAT.md 4 steps 3-5: the new IV from the chain value V and the counter K."""
    m = [chain[i] ^ counter[i % 8] for i in range(BLOCK_SIZE)]
    iv_key = m[31:11:-1]  # M[31], M[30], .., M[12]
    return feistel_keyed(key_setup(iv_key), m)


def advance_counter(counter):
    """FORMAT.md 4, advancing the counter (byte 7 least significant)."""
    k = list(counter)
    if k[7] != 255:
        k[7] += 1
        return k
    k[7] = 0
    for byte in range(6, -1, -1):  # a carry into byte k adds 1 to it, mod 256
        k[byte] = (k[byte] + 1) & 0xFF
        if k[byte] != 255:
            return k
        k[byte] = 0
    return k  # the carry is dropped after byte 0


# --------------------------------------------------------------------------------------
# Checks
# --------------------------------------------------------------------------------------

def expect_equal(what, got, want):
    if list(got) != list(want):
        got_b, want_b = bytes(got), bytes(want)
        first = next((i for i, (a, b) in enumerate(zip(got_b, want_b)) if a != b),
                     min(len(got_b), len(want_b)))
        raise Mismatch(f"{what}: first difference at byte {first}\n"
                       f"  expected {want_b.hex()}\n  computed {got_b.hex()}")


def read_known_answers(path):
    """The record format described in the comment lines of known_answers.txt."""
    records = []
    for number, text in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        fields = text.split()
        if not fields or text.startswith("#"):
            continue
        label, values = fields[0], [bytes.fromhex(f) for f in fields[1:]]
        if label == "key" and len(values) == 1:
            records.append({"line": number, "key": values[0], "blocks": []})
        elif not records:
            raise Mismatch(f"{path}:{number}: '{label}' before the first key line")
        elif label in ("sbox", "nibble_keyed", "byte_perm") and len(values) == 1:
            records[-1][label] = values[0]
        elif label == "block" and len(values) == 2:
            records[-1]["blocks"].append((number, values[0], values[1]))
        else:
            raise Mismatch(f"{path}:{number}: unknown or malformed line")
    return records


def check_known_answers(path):
    """Every table and block of every record of known_answers.txt."""
    records = read_known_answers(path)
    if not records:
        raise Mismatch(f"{path}: no records")
    blocks = 0
    for record in records:
        where = f"{path}:{record['line']} (key {record['key'].hex()})"
        for label in ("sbox", "nibble_keyed", "byte_perm"):
            if label not in record:
                raise Mismatch(f"{where}: record has no {label} line")
        if not record["blocks"]:
            raise Mismatch(f"{where}: record has no block lines")
        state = key_setup(record["key"])
        expect_equal(f"{where}: sbox", state.sbox, record["sbox"])
        flat = [v for row in state.nibble_keyed for v in row]
        expect_equal(f"{where}: nibble_keyed", flat, record["nibble_keyed"])
        expect_equal(f"{where}: byte_perm", state.byte_perm, record["byte_perm"])
        for number, block_in, block_out in record["blocks"]:
            expect_equal(f"{path}:{number}: feistel_keyed of {block_in.hex()}",
                         feistel_keyed(state, block_in), block_out)
            expect_equal(f"{path}:{number}: feistel_keyed of the output (inverse)",
                         feistel_keyed(state, block_out), block_in)
            blocks += 1
    return f"{len(records)} key records, {blocks} blocks"


# FORMAT.md 3.5: the frozen pair is made with the typed key "FrozenKnownAnswer#20" (20
# characters, so the preset plays no part; see also tools/make_frozen_sample.py).
FROZEN_KEY = typed_key(b"FrozenKnownAnswer#20")


def check_frozen(plain_path, cipher_path):
    """FORMAT.md 3.5: frozen_plain.bin <-> frozen_cipher.bin under the frozen key."""
    plain = pathlib.Path(plain_path).read_bytes()
    cipher = pathlib.Path(cipher_path).read_bytes()
    try:
        decrypted = decrypt(FROZEN_KEY, cipher)
    except NotAnEncryption as error:
        raise Mismatch(f"decryption of {cipher_path} refused: {error}") from None
    expect_equal(f"decryption of {cipher_path}", decrypted, plain)
    iv = cipher[:BLOCK_SIZE]
    # FORMAT.md 3.5: made in a fresh directory, so its IV is the first one of section 4.
    expect_equal(f"IV of {cipher_path} (FORMAT.md 4, first run in a fresh directory)",
                 iv, derive_iv(FIXED["default_iv"], bytes.fromhex("0000000000000001")))
    expect_equal(f"encryption of {plain_path} with the IV of {cipher_path}",
                 encrypt(FROZEN_KEY, iv, plain), cipher)
    return f"frozen pair ({len(plain)} <-> {len(cipher)} bytes)"


def check_document_examples():
    """The worked examples printed in FORMAT.md sections 1, 2, 3.5 and 4."""
    # FORMAT.md 1: the table of plaintext lengths.
    for length, n, size, r in ((0, 1, 64, 0), (31, 1, 64, 31), (32, 2, 96, 0),
                               (33, 2, 96, 1), (100, 4, 160, 4)):
        blocks = plaintext_blocks(bytes(length))
        if len(blocks) != n or 32 * (n + 1) != size or blocks[-1][31] != r:
            raise Mismatch(f"FORMAT.md 1: layout of a {length}-byte plaintext")
    # FORMAT.md 2: typed words under the default preset (a longer word counts with its
    # first 20 characters).
    for word, want in ((b"abc", "61626300776d72767874666a626e707367646c79"),
                       (None, "71687a6b776d72767874666a626e707367646c79"),
                       (b"Tr0ub4dor&3-Zebra!9x+more",
                        "547230756234646f7226332d5a65627261213978")):
        expect_equal(f"FORMAT.md 2: key of the typed word {word!r}", typed_key(word),
                     bytes.fromhex(want))
    # FORMAT.md 3.5: two whole files.
    key, iv = b"0123456789abcdefghij", bytes(range(32))
    for plain, want in ((b"", "e57170a22df51d5c415b5496373f4709"
                              "cb76326f2a124ba5191921e9a56b5687"),
                        (b"Quorvan", "92ac9970c738399db7d42e011dc706b3"
                                     "6672225330e1b339b63d290684bc4e23")):
        want = iv + bytes.fromhex(want)
        expect_equal(f"FORMAT.md 3.5: encryption of {plain!r}",
                     encrypt(key, iv, plain), want)
        expect_equal(f"FORMAT.md 3.5: decryption of {plain!r}", decrypt(key, want), plain)
        # FORMAT.md 1, reading a file, step 2: 1 to 31 bytes after the blocks are ignored.
        expect_equal(f"FORMAT.md 1: decryption of {plain!r} with 31 bytes more",
                     decrypt(key, want + bytes(31)), plain)
    # FORMAT.md 4: the counter table.
    for before, after in (("0000000000000001", "0000000000000002"),
                          ("00000000000000ff", "0000000000000100"),
                          ("000000000000feff", "0000000000010000"),
                          ("fefefefefefefeff", "0000000000000000"),
                          ("ffffffffffffffff", "ffffffffffff0000")):
        expect_equal(f"FORMAT.md 4: advancing counter {before}",
                     advance_counter(bytes.fromhex(before)), bytes.fromhex(after))
    # FORMAT.md 4: the first two "-c" runs in a fresh directory.
    chain, counter = FIXED["default_iv"], bytes.fromhex("0000000000000001")
    for run, want_iv, want_counter in (
            (1, "599c05a067ebc433fc6bb64d7f4590df0bab129f9041112b48be790cb395cb1b",
             "0000000000000002"),
            (2, "90638ae70a2da3015ace8e9929ae1a3fd606ea95a447e7150f7ee2c863fd576c",
             "0000000000000003")):
        chain, counter = derive_iv(chain, counter), advance_counter(counter)
        expect_equal(f"FORMAT.md 4: iv.bin after run {run}", chain, bytes.fromhex(want_iv))
        expect_equal(f"FORMAT.md 4: counter.bin after run {run}", counter,
                     bytes.fromhex(want_counter))
    return "document examples"


def run_checks(checks):
    """Runs (function, arguments) pairs; one summary line, or the first mismatch."""
    started = time.monotonic()
    done = []
    try:
        for function, arguments in checks:
            done.append(function(*arguments))
    except (Mismatch, NotAnEncryption, OSError, ValueError) as error:
        print(f"format_reference: MISMATCH: {error}", file=sys.stderr)
        return 1
    seconds = time.monotonic() - started
    print(f"format_reference: FORMAT.md reproduces {', '.join(done)} ({seconds:.1f} s)")
    return 0


# --------------------------------------------------------------------------------------
# Command line
# --------------------------------------------------------------------------------------

def hex_bytes(size):
    def parse(text):
        try:
            value = bytes.fromhex(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not hex: {text!r}") from None
        if len(value) != size:
            raise argparse.ArgumentTypeError(f"{size} bytes wanted, {len(value)} given")
        return value
    return parse


def file_command(argv):
    """The encrypt and decrypt subcommands: one file in, one file out."""
    command = argv[0]
    parser = argparse.ArgumentParser(prog="format_reference.py " + command)
    key = parser.add_mutually_exclusive_group(required=True)
    key.add_argument("--key", type=hex_bytes(KEY_SIZE),
                     help="the 20 key bytes, 40 hex digits")
    key.add_argument("--word", help="a key word as typed at quorvan's prompt (FORMAT.md 2)")
    parser.add_argument("--preset", default=DEFAULT_PRESET.decode(),
                        help="the 20-character preset completing a short --word "
                             "(default: the default build's)")
    if command == "encrypt":
        parser.add_argument("--iv", required=True, type=hex_bytes(BLOCK_SIZE),
                            help="the 32 IV bytes, 64 hex digits")
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args(argv[1:])
    if args.word is not None:
        preset = os.fsencode(args.preset)  # the bytes as given, whatever the locale
        word = os.fsencode(args.word)
        if len(preset) != KEY_SIZE:
            parser.error(f"--preset must be {KEY_SIZE} bytes, not {len(preset)}")
        if not word or any(chr(c).isspace() for c in word):
            parser.error("--word must be one word without white space")
        args.key = typed_key(word, preset)
    data = pathlib.Path(args.input).read_bytes()
    try:
        result = (encrypt(args.key, args.iv, data) if command == "encrypt"
                  else decrypt(args.key, data))
    except NotAnEncryption as error:
        print(f"format_reference: wrong key or damaged file: {error}", file=sys.stderr)
        return 1
    pathlib.Path(args.output).write_bytes(result)
    return 0


def check_command(argv):
    """The --check, --check-known-answers and --check-frozen options."""
    parser = argparse.ArgumentParser(
        description="Checks docs/FORMAT.md against the frozen known answers; "
                    "also 'encrypt' and 'decrypt' subcommands (see their --help).")
    parser.add_argument("--check", metavar="DATA_DIR",
                        help="all checks, with the files of DATA_DIR (tests/data)")
    parser.add_argument("--check-known-answers", metavar="FILE")
    parser.add_argument("--check-frozen", nargs=2, metavar=("PLAIN", "CIPHER"))
    args = parser.parse_args(argv)
    checks = []
    if args.check:
        data = pathlib.Path(args.check)
        checks += [(check_known_answers, (data / "known_answers.txt",)),
                   (check_frozen, (data / "frozen_plain.bin", data / "frozen_cipher.bin")),
                   (check_document_examples, ())]
    if args.check_known_answers:
        checks.append((check_known_answers, (args.check_known_answers,)))
    if args.check_frozen:
        checks.append((check_frozen, tuple(args.check_frozen)))
    if not checks:
        parser.error("nothing to do: give --check, --check-known-answers, --check-frozen, "
                     "or the encrypt/decrypt subcommand")
    return run_checks(checks)


def main(argv):
    if argv and argv[0] in ("encrypt", "decrypt"):
        return file_command(argv)
    return check_command(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
