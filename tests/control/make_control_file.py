#!/usr/bin/env python3
"""Writes an encrypted control file from a plain one, without Tolvane's code.

The plain file holds the network lines in clear between a line "Network" and
a line "EndNetwork". The key comes from the first non-empty line as the
format defines it; the network lines are encrypted by the openssl command
line (aes-256-ecb, no padding) and the checksum is Python's zlib.crc32. Used
by the tests so that the loader is proved against a foreign encryptor.
"""
import argparse
import subprocess
import sys
import zlib


def derive_key(comment: bytes) -> bytes:
    text = b""
    while len(text) < 32:
        text += comment
    text = text[:32]
    # Eight little-endian words written out as "%08x" each.
    return b"".join(bytes(reversed(text[i:i + 4])) for i in range(0, 32, 4))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("plain")
    parser.add_argument("out")
    parser.add_argument("--lower", action="store_true", help="checksum in lower case")
    parser.add_argument("--no-final-newline", action="store_true",
                        help="leave the line feed off the last network line")
    parser.add_argument("--hex-width", type=int, default=64)
    parser.add_argument("--bad-checksum", action="store_true")
    args = parser.parse_args()

    with open(args.plain, "rb") as f:
        lines = f.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    comment = next(line for line in lines if line)
    key = derive_key(comment)

    start = lines.index(b"Network")
    end = lines.index(b"EndNetwork")
    network = lines[start + 1:end]
    plain = b"".join(line + b"\n" for line in network)
    if args.no_final_newline and plain:
        plain = plain[:-1]
    if len(plain) % 16:
        plain += b"\0" * (16 - len(plain) % 16)

    cipher = subprocess.run(
        ["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", key.hex()],
        input=plain, stdout=subprocess.PIPE, check=True).stdout
    assert len(cipher) == len(plain)
    crc = zlib.crc32(cipher) & 0xFFFFFFFF
    if args.bad_checksum:
        crc ^= 1
    text = "%x" % crc if args.lower else "%X" % crc
    hexed = cipher.hex().upper()
    body = [hexed[i:i + args.hex_width].encode() for i in range(0, len(hexed), args.hex_width)]

    out = lines[:start] + [b"Network"] + body + [b"Checksum " + text.encode()] + lines[end + 1:]
    with open(args.out, "wb") as f:
        f.write(b"".join(line + b"\n" for line in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
