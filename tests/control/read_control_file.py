#!/usr/bin/env python3
"""Prints the network lines of a control file, without Tolvane's code.

The counterpart of make_control_file.py: checks the checksum with Python's
zlib.crc32 and decrypts with the openssl command line, so that the files
the setup utility writes are proved readable by a foreign decryptor.
Exit 1 when the checksum does not match.
"""
import subprocess
import sys
import zlib

from make_control_file import derive_key


def main() -> int:
    with open(sys.argv[1], "rb") as f:
        lines = f.read().split(b"\n")
    comment = next(line for line in lines if line)
    start = lines.index(b"Network")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith(b"Checksum"))
    cipher = bytes.fromhex(b"".join(lines[start + 1:end]).decode())
    expected = int(lines[end].split()[1], 16)
    if zlib.crc32(cipher) & 0xFFFFFFFF != expected:
        print("checksum mismatch", file=sys.stderr)
        return 1
    plain = subprocess.run(
        ["openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", derive_key(comment).hex()],
        input=cipher, stdout=subprocess.PIPE, check=True).stdout
    sys.stdout.buffer.write(plain.split(b"\0", 1)[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
