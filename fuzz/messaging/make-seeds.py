#!/usr/bin/env python3
"""Writes the seeds of fuzz_messagearea: the damaged areas that the queue
code has to survive, each with a few steps that walk the damage.

Input layout (see fuzz_messagearea.cpp): step count, two bytes per step,
then the header and the first slots of the area."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
NOOP, SENDFILE, DELETEFILE = 67, 70, 76


def header(queues, next_free, serial=111):
    """queues: {process: (head, tail)}; the others are empty."""
    pairs = []
    for p in range(5):
        pairs += list(queues.get(p, (-1, -1)))
    return struct.pack("<i10iiiii5B3x", serial, *pairs, 68, next_free, 65468, 0, 1, 0, 0, 1, 0)


def slot(link, to=3, frm=0, serial=111, op=NOOP, piece=None, data=b""):
    args = bytearray(160)
    if piece is not None:
        number, last = piece
        args[0] = (number & 0x7F) | (0x80 if last else 0)
        struct.pack_into("<H", args, 2, len(data))
        args[4:4 + len(data)] = data
    record = bytes(8) + struct.pack("<iiiiBBxxiii", to, frm, serial, op, 0, 0, 0, 0, 0) + bytes(args)
    assert len(record) == 200
    return struct.pack("<i", link) + record


def steps(*pairs):
    return bytes([len(pairs)]) + b"".join(bytes(p) for p in pairs)


TAKE_FIRST_TOLVANE = (1, 3)
TAKE_FROM_DROVAN = (2, 3)   # queue 3, sender 0
ENQUEUE_TO_TOLVANE = (0, 3)  # from Drovan, new serial
TEXT = (5, 0)
COMPACT = (6, 0)
ENQUEUE_TO_DROVAN = (0, 0x18)  # from Tolvane, new serial


def stray(word, slots):
    """A stray store of `slots` * 204 into header word `word` (0 to 16), the
    link of slot `word` - 17, or (word 31) all ten queue pointers."""
    return ((word << 3) | 7, (slots * 2) & 0xFF)


HEAD = {p: 1 + 2 * p for p in range(5)}   # header words of the queue pointers
TAIL = {p: 2 + 2 * p for p in range(5)}
ALL_POINTERS = 31

SEEDS = {
    "self-link": steps(TAKE_FIRST_TOLVANE, TAKE_FIRST_TOLVANE, TAKE_FROM_DROVAN, COMPACT)
    + header({3: (0, 0)}, 204) + slot(0),
    "two-slots-link-to-each-other": steps(TAKE_FIRST_TOLVANE, TAKE_FIRST_TOLVANE, TAKE_FIRST_TOLVANE)
    + header({3: (0, 204)}, 408) + slot(204) + slot(0, serial=112),
    "last-links-to-first": steps(TAKE_FROM_DROVAN, TAKE_FROM_DROVAN, TAKE_FROM_DROVAN, TAKE_FROM_DROVAN)
    + header({3: (0, 408)}, 612) + slot(204) + slot(408, serial=112) + slot(0, serial=113),
    "head-unset-tail-set": steps(ENQUEUE_TO_TOLVANE, TAKE_FIRST_TOLVANE)
    + header({3: (-1, 0)}, 204) + slot(-1),
    "head-out-of-region-tail-set": steps(ENQUEUE_TO_TOLVANE, TAKE_FROM_DROVAN)
    + header({3: (1 << 30, 0)}, 204) + slot(-1),
    "link-past-the-tail": steps(ENQUEUE_TO_TOLVANE, TAKE_FIRST_TOLVANE, TAKE_FIRST_TOLVANE)
    + header({3: (0, 0)}, 408) + slot(204) + slot(-1, serial=112),
    "head-without-tail": steps(ENQUEUE_TO_TOLVANE, TAKE_FIRST_TOLVANE)
    + header({3: (0, -1)}, 204) + slot(-1),
    "tail-off-the-links": steps(ENQUEUE_TO_TOLVANE, TAKE_FIRST_TOLVANE, TAKE_FIRST_TOLVANE)
    + header({3: (0, 408)}, 612) + slot(-1) + slot(-1, serial=112) + slot(-1, serial=113),
    "two-queues-joined": steps(COMPACT, TAKE_FIRST_TOLVANE, (1, 2))
    + header({3: (0, 204), 2: (204, 204)}, 408) + slot(204) + slot(-1, to=2, serial=112),
    "text-without-serial": steps(TEXT, TAKE_FROM_DROVAN)
    + header({3: (0, 204)}, 408)
    + slot(204, serial=0, op=SENDFILE, piece=(0, False), data=b"/data\0")
    + slot(-1, serial=112),
    "text-cut-by-a-new-text-of-its-serial": steps(TEXT, TEXT)
    + header({3: (0, 204)}, 408)
    + slot(204, serial=120, op=SENDFILE, piece=(0, False), data=b"/data\0")
    + slot(-1, serial=120, op=DELETEFILE, piece=(0, True), data=b"/tmp\0x\0"),
    "text-in-pieces": steps(TEXT, (0, 0x83), (0, 0xC3), TEXT)
    + header({3: (0, 408)}, 612)
    + slot(204, serial=130, op=SENDFILE, piece=(0, False), data=b"a\0")
    + slot(408, serial=130, op=SENDFILE, piece=(1, False), data=b"b\0")
    + slot(-1, serial=130, op=SENDFILE, piece=(2, True), data=b"c\0"),
    # Served requests, then a stray pointer back at their slots.
    "head-at-a-taken-slot": steps(ENQUEUE_TO_TOLVANE, ENQUEUE_TO_TOLVANE, ENQUEUE_TO_DROVAN,
                                  TAKE_FIRST_TOLVANE, TAKE_FIRST_TOLVANE, stray(HEAD[3], 0),
                                  TAKE_FIRST_TOLVANE, TAKE_FIRST_TOLVANE)
    + header({}, 0),
    "all-pointers-zeroed-after-takes": steps(ENQUEUE_TO_TOLVANE, ENQUEUE_TO_DROVAN,
                                             TAKE_FIRST_TOLVANE, stray(ALL_POINTERS, 0),
                                             TAKE_FIRST_TOLVANE, (1, 0), COMPACT)
    + header({}, 0),
    "head-without-tail-at-a-taken-slot": steps(ENQUEUE_TO_TOLVANE, ENQUEUE_TO_TOLVANE,
                                               TAKE_FIRST_TOLVANE, stray(HEAD[0], 0),
                                               ENQUEUE_TO_TOLVANE, (1, 0))
    + header({}, 0),
    # Pointers aimed where later messages land.
    "link-aimed-ahead": steps(stray(17, 3), ENQUEUE_TO_DROVAN, ENQUEUE_TO_TOLVANE,
                              ENQUEUE_TO_DROVAN, (1, 0))
    + header({0: (0, 204)}, 408) + slot(204, to=0, frm=3) + slot(-1, to=0, frm=3, serial=112),
    "tail-aimed-ahead": steps(stray(TAIL[2], 3), ENQUEUE_TO_DROVAN, ENQUEUE_TO_DROVAN, (1, 2))
    + header({2: (0, 0)}, 204) + slot(-1, to=2),
    "sound-area-every-step": steps((0, 3), (0, 2), (0, 0x0B), (3, 0x80), (4, 3), (6, 0), (1, 2),
                                   (7, 0x38), (0, 3), (2, 3), (5, 0))
    + header({}, 0),
}

if __name__ == "__main__":
    os.makedirs(os.path.join(HERE, "seeds"), exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, "seeds", name), "wb") as out:
            out.write(data)
