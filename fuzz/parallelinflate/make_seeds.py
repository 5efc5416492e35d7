#!/usr/bin/env python3
"""Writes the seeds of the differential inflate fuzz target: small archives
whose deflated members are cut into pieces at the target's small piece
sizes - joins as packing writes them, flushes whose pieces refer back
across them, join bytes inside stored data, and a stored block that runs
past a join and declares the CRC-32 of the misreading. Run from anywhere;
the seeds go beside this script."""
import os
import random
import struct
import zlib

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
os.makedirs(here, exist_ok=True)


def archive(name, members):
    """members: (name, raw deflate data, declared size, declared crc)"""
    out = bytearray()
    central = bytearray()
    for member, data, size, crc in members:
        offset = len(out)
        common = struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0x5A21, crc, len(data), size,
                             len(member), 0)
        out += b"PK\x03\x04" + common + member + data
        central += (b"PK\x01\x02" + struct.pack("<H", (3 << 8) | 20) + common +
                    struct.pack("<HHHII", 0, 0, 0, 0o100644 << 16, offset) + member)
    start = len(out)
    out += central + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(members),
                                                  len(members), len(central), start, 0)
    with open(os.path.join(here, name), "wb") as f:
        f.write(out)


def flushed(content, every, flush):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    data = b""
    for at in range(0, len(content), every):
        data += c.compress(content[at:at + every]) + c.flush(flush)
    return data + c.flush()


def member(name, content, data):
    return (name, data, len(content), zlib.crc32(content))


def stored(data, final):
    n = len(data)
    return bytes([1 if final else 0]) + struct.pack("<HH", n, n ^ 0xFFFF) + data


rng = random.Random(7)
text = b"".join(b"line %d of the station's night, filter %d\n" % (i, i % 7) for i in range(400))
noise = bytes(rng.getrandbits(8) for _ in range(6000))

# Joins as packing writes them: full flushes, no reference back across them.
archive("full-flushes.zip", [member(b"text.txt", text, flushed(text, 700, zlib.Z_FULL_FLUSH))])
# Sync flushes: the pieces need the data before them.
archive("sync-flushes.zip", [member(b"text.txt", text, flushed(text, 500, zlib.Z_SYNC_FLUSH))])
# Join bytes inside stored data.
marked = bytearray(noise)
for at in range(100, len(marked) - 4, 333):
    marked[at:at + 4] = b"\x00\x00\xff\xff"
marked = bytes(marked)
archive("joins-in-stored-data.zip",
        [member(b"noise.bin", marked, flushed(marked, 1000, zlib.Z_FULL_FLUSH))])
# One stream without a join, and two members.
archive("plain.zip", [member(b"a.txt", text, flushed(text, len(text), zlib.Z_NO_FLUSH)),
                      member(b"b.bin", noise[:300], flushed(noise[:300], 300, zlib.Z_NO_FLUSH))])
# A last stored block that runs five bytes past a join inside it, under the
# size and CRC-32 of reading the final empty block after the cut as data.
raw = b""
misread = b""
for i in range(6):
    block = bytes([65 + i]) * 200
    raw += stored(block, False) + stored(b"", False)
    misread += block
tail = b"the last stored block\x00\x00\xff\xff"
raw += stored(tail + b"\x03\x00xyz", True)
misread += tail + b"\x01\x00\x00\xff\xff"
archive("stored-block-past-a-join.zip",
        [(b"crafted.bin", raw, len(misread), zlib.crc32(misread))])
