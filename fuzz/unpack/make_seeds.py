#!/usr/bin/env python3
"""Writes the seeds of the unpack fuzz target: small archives of the kinds
the tests use, made with Python's zipfile and, where the headers must lie,
byte by byte. Run from anywhere; the seeds go beside this script."""
import os
import struct
import sys
import zipfile
import zlib

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
os.makedirs(here, exist_ok=True)


def ntfs(m, a, c):
    return struct.pack("<HHIHHQQQ", 10, 32, 0, 1, 24, m, a, c)


def with_zipfile(name, members, method=zipfile.ZIP_DEFLATED, zip64=False):
    with zipfile.ZipFile(os.path.join(here, name), "w", method) as z:
        for member, data, extra in members:
            info = zipfile.ZipInfo(member, (2001, 2, 3, 4, 5, 6))
            info.extra = extra
            info.compress_type = method
            if zip64:
                with z.open(info, "w", force_zip64=True) as f:
                    f.write(data)
            else:
                z.writestr(info, data)


def crafted(name, members):
    """members: (name, content, deflated, declared size, zip64)"""
    out = bytearray()
    central = bytearray()
    for member, content, deflated, declared, zip64 in members:
        if deflated:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            data = c.compress(content) + c.flush()
        else:
            data = content
        size = len(content) if declared is None else declared
        crc = zlib.crc32(content)
        extra = struct.pack("<HHQQ", 1, 16, size, len(data)) if zip64 else b""
        csize32 = 0xFFFFFFFF if zip64 else len(data)
        usize32 = 0xFFFFFFFF if zip64 else size
        common = struct.pack("<HHHHHIIIHH", 45 if zip64 else 20, 0, 8 if deflated else 0,
                             0, 0x5A21, crc, csize32, usize32, len(member), len(extra))
        offset = len(out)
        out += b"PK\x03\x04" + common + member + extra + data
        central += (b"PK\x01\x02" + struct.pack("<H", (3 << 8) | 45) + common +
                    struct.pack("<HHHII", 0, 0, 0, 0o100644 << 16, offset) + member + extra)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central),
                      len(out), 0)
    with open(os.path.join(here, name), "wb") as f:
        f.write(out + central + end)


FT = (129067776000000000, 129383136000000000, 129067776000000000)
with_zipfile("ntfs-windows-names.zip",
             [("C:\\data\\first.txt", b"first", ntfs(*FT)),
              ("D:\\other\\second.txt", b"second" * 100, b"")])
with_zipfile("stored-same-names.zip",
             [("a/name.txt", b"earlier", b""), ("b\\name.txt", b"later", b""),
              ("empty.txt", b"", b"")], zipfile.ZIP_STORED)
with_zipfile("zip64.zip", [("data/in/big.txt", b"station detector " * 200, ntfs(*FT))],
             zip64=True)
with_zipfile("leaving-names.zip",
             [("good.txt", b"good", b""), ("../up.txt", b"up", b""), ("/abs.txt", b"abs", b""),
              ("dir/", b"", b""), ("up/..", b"dots", b""), ("C:\\data\\.", b"dot", b"")])
crafted("declares-10-inflates-64k.zip", [(b"bomb.bin", bytes(65536), True, 10, False)])
crafted("declares-10-stored.zip", [(b"stored.bin", b"x" * 200, False, 10, False)])
crafted("zip64-declares-10.zip", [(b"bomb64.bin", bytes(65536), True, 10, True)])
crafted("declares-more-than-any-disk.zip",
        [(b"small.txt", b"fits", True, None, False), (b"huge.bin", b"tiny", True, 1 << 60, True)])
data = bytearray(open(os.path.join(here, "stored-same-names.zip"), "rb").read())
at = data.find(b"earlier")
data[at] ^= 0x20  # the CRC-32 no longer matches
open(os.path.join(here, "crc-mismatch.zip"), "wb").write(bytes(data))
sys.exit(0)
