#!/usr/bin/env python3
"""Makes the frozen known-answer pair of the file format.

    tools/make_frozen_sample.py BUILD_DIR/quorvan tests/data

writes frozen_plain.bin (a fixed plaintext: text, every byte value, and a tail that
leaves 13 bytes for the final block) and frozen_cipher.bin (what "-c" makes of it in a
fresh directory under FROZEN_KEY, typed in full so that the configured preset plays no
part).  A fresh directory always derives the same IV, so a later build must reproduce
frozen_cipher.bin byte for byte.

The pair is made once and committed.  It is never remade: a build that no longer
reproduces it has changed the file format, and files encrypted earlier would no longer
decrypt.  The script refuses to overwrite either file.
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile

# The test (tests/decrypt_command_test.cpp) types the same key.
FROZEN_KEY = "FrozenKnownAnswer#20"


def frozen_plaintext() -> bytes:
    head = b"Quorvan frozen sample: these bytes and their encryption never change.\n"
    tail = b"\nEnd of the frozen sample.\n"
    body = head + bytes(range(256)) + tail
    # Pad with a fixed pattern to a length whose final block holds 13 data bytes.
    while len(body) % 32 != 13:
        body += b"="
    return body


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary = pathlib.Path(sys.argv[1]).resolve()
    data_dir = pathlib.Path(sys.argv[2])
    plain_path = data_dir / "frozen_plain.bin"
    cipher_path = data_dir / "frozen_cipher.bin"
    for path in (plain_path, cipher_path):
        if path.exists():
            print(f"{path} exists; the frozen pair is never remade", file=sys.stderr)
            return 1

    plain = frozen_plaintext()
    with tempfile.TemporaryDirectory() as work:
        work_dir = pathlib.Path(work)
        (work_dir / "plain").write_bytes(plain)
        run = subprocess.run([str(binary), "-c", "plain", "cipher"], cwd=work_dir,
                             input=(FROZEN_KEY + "\n").encode(), capture_output=True, check=False)
        expected = b"Encrypt : plain\nEnter a key : \nEncryption done !\n"
        if run.returncode != 0 or run.stdout != expected:
            print(f"encryption failed: {run.returncode} {run.stdout!r}", file=sys.stderr)
            return 1
        data_dir.mkdir(parents=True, exist_ok=True)
        plain_path.write_bytes(plain)
        shutil.copyfile(work_dir / "cipher", cipher_path)
    print(f"{plain_path}: {len(plain)} bytes, {cipher_path}: {cipher_path.stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
