#!/usr/bin/env python3
"""Writes the seeds of the SFTP reply fuzz target: the replies OpenSSH's
server sends in a transfer, alone and as one stream, and a few that break
the protocol. Run from anywhere; the seeds go beside this script."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
os.makedirs(here, exist_ok=True)


def string(data):
    return struct.pack(">I", len(data)) + data


def packet(kind, body, request=None):
    payload = bytes([kind]) + (b"" if request is None else struct.pack(">I", request)) + body
    return struct.pack(">I", len(payload)) + payload


version = packet(2, struct.pack(">I", 3) + string(b"limits@openssh.com") + string(b"1")
                 + string(b"fsync@openssh.com") + string(b"1"))
limits = packet(201, struct.pack(">QQQQ", 262144, 261120, 261120, 1024), 1)
handle = packet(102, string(b"\x00\x00\x00\x01"), 2)
attrs = packet(105, struct.pack(">IQIIIIII", 0x0F, 65536, 1000, 1000, 0o100644, 1700000000,
                                1700000001, 0), 3)
attrs_extended = packet(105, struct.pack(">IQ", 0x80000001, 10) + struct.pack(">I", 1)
                        + string(b"name@example") + string(b"value"), 3)
data = packet(103, string(b"\xab" * 300), 4)
status_ok = packet(101, struct.pack(">I", 0) + string(b"Success") + string(b"en"), 5)
status_eof = packet(101, struct.pack(">I", 1) + string(b"End of file") + string(b""), 6)
status_old = packet(101, struct.pack(">I", 2), 7)  # no message, as old servers send it

seeds = {
    "version-with-limits": version,
    "limits": limits,
    "handle": handle,
    "attrs": attrs,
    "attrs-extended": attrs_extended,
    "data": data,
    "status-ok": status_ok,
    "status-eof": status_eof,
    "status-without-message": status_old,
    "download-stream": version + limits + handle + attrs + data + data + status_eof + status_ok,
    "data-longer-than-packet": struct.pack(">I", 13) + bytes([103]) + struct.pack(">II", 4, 1000)
    + b"abcd",
    "attrs-count-past-end": packet(105, struct.pack(">II", 0x80000000, 0xFFFFFFFF), 8),
    "length-too-large": struct.pack(">I", 0x7FFFFFFF) + bytes([103]),
    "length-zero": struct.pack(">I", 0) + handle,
    "cut-in-the-middle": (version + data)[:-7],
}
for name, content in seeds.items():
    with open(os.path.join(here, name), "wb") as out:
        out.write(content)
