"""The 200-byte record of the message area, its header and a queue's entries.

Each class is a ctypes structure laid out byte for byte as in the area
(little-endian), so that a record passes to and from the library without
being copied field by field.
"""

from __future__ import annotations

import ctypes
import struct
from typing import Iterable, Sequence, Union

MESSAGE_SIZE = 200
ARGS_SIZE = 160
PIECE_DATA_SIZE = 156
ARG_INTS = ARGS_SIZE // 4

#: A text as the module takes it: bytes as they stand, str encoded (see
#: :func:`encode`), or a sequence of strings each ended by a NUL byte.
Text = Union[bytes, bytearray, memoryview, str, Sequence[Union[bytes, str]]]
#: The argument area of a record: its bytes, or 32-bit integers.
Args = Union[bytes, bytearray, memoryview, Sequence[int]]

_INT32 = struct.Struct("<i")


def encode(text: str | bytes | bytearray | memoryview) -> bytes:
    """A text as the area carries it: 8-bit bytes.

    bytes pass as they stand. A str is encoded as UTF-8 with
    ``surrogateescape``, as Python encodes file names on Linux
    (:func:`os.fsencode`), so that a path read from the file system and a
    text decoded by :func:`decode` come back to the same bytes.
    """
    if isinstance(text, str):
        return text.encode("utf-8", "surrogateescape")
    return bytes(text)


def decode(data: bytes) -> str:
    """The str of a text's bytes; undecodable bytes survive a round trip
    through :func:`encode` (``surrogateescape``)."""
    return data.decode("utf-8", "surrogateescape")


def join_strings(strings: Iterable[bytes | str]) -> bytes:
    """The text of several strings, each followed by its NUL byte, as the
    station's requests carry their arguments. A string that holds a NUL
    itself is refused (ValueError): it would be split in two."""
    pieces = []
    for string in strings:
        data = encode(string)
        if b"\0" in data:
            raise ValueError(f"a string of a text holds a NUL byte: {data!r}")
        pieces.append(data)
        pieces.append(b"\0")
    return b"".join(pieces)


def split_strings(data: bytes) -> list[bytes]:
    """The NUL-ended strings of a text; a last string without its NUL
    counts too."""
    strings = data.split(b"\0")
    if strings and strings[-1] == b"":
        strings.pop()
    return strings


def text_bytes(text: Text) -> tuple[bytes, int | None]:
    """A text's bytes, and the number of strings when it was given as a
    sequence of them (None otherwise)."""
    if isinstance(text, (bytes, bytearray, memoryview, str)):
        return encode(text), None
    strings = list(text)
    return join_strings(strings), len(strings)


def args_bytes(args: Args) -> tuple[bytes, int | None]:
    """The bytes of an argument area, and the number of integers when it
    was given as integers. More than 160 bytes are refused (ValueError)."""
    if isinstance(args, (bytes, bytearray, memoryview)):
        data = bytes(args)
        count = None
    else:
        data = b"".join(_INT32.pack(value) for value in args)
        count = len(args)
    if len(data) > ARGS_SIZE:
        raise ValueError(f"the arguments hold {len(data)} bytes, a record {ARGS_SIZE}")
    return data, count


class Message(ctypes.Structure):
    """One record, as it lies in the area.

    A new record has ``op`` 2 and every other field 0, unless given. The
    sender is ``from_`` (``from`` is a Python keyword). ``bytes(message)``
    gives the 200 bytes; ``Message.from_buffer_copy(data)`` makes one of
    them.
    """

    _fields_ = [
        ("header", ctypes.c_uint8 * 8),
        ("to", ctypes.c_int32),
        ("from_", ctypes.c_int32),
        ("serial", ctypes.c_int32),
        ("op", ctypes.c_int32),
        ("wants_ack", ctypes.c_uint8),
        ("wants_reply", ctypes.c_uint8),
        ("padding", ctypes.c_uint8 * 2),
        ("result", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("arg_count", ctypes.c_int32),
        ("args", ctypes.c_uint8 * ARGS_SIZE),
    ]

    # Declared for type checkers; ctypes makes the real attributes.
    header: ctypes.Array[ctypes.c_uint8]
    to: int
    from_: int
    serial: int
    op: int
    wants_ack: int
    wants_reply: int
    result: int
    reserved: int
    arg_count: int
    args: ctypes.Array[ctypes.c_uint8]

    def __init__(self, to: int = 0, from_: int = 0, op: int = 2, *, wants_ack: bool = False,
                 wants_reply: bool = False, arg_count: int = 0) -> None:
        # The memory comes zeroed; only what differs is set, since every
        # field store costs a call into ctypes.
        self.to = to
        self.from_ = from_
        self.op = op
        if wants_ack:
            self.wants_ack = 1
        if wants_reply:
            self.wants_reply = 1
        if arg_count:
            self.arg_count = arg_count

    @classmethod
    def blank(cls) -> Message:
        """A record of zero bytes, for a call to fill: made without
        __init__, which costs more than the call that overwrites it."""
        return cls.__new__(cls)

    def copy(self) -> Message:
        """An independent copy of every byte."""
        return Message.from_buffer_copy(self)

    @property
    def is_acknowledgement(self) -> bool:
        """An answer with a flag set is an acknowledgement (its request sent
        back); a completion reply has both flags cleared."""
        return bool(self.wants_ack or self.wants_reply)

    def arg_int(self, index: int) -> int:
        """The 32-bit integer ``index`` (0 to 39) of the argument area."""
        if not 0 <= index < ARG_INTS:
            raise IndexError(f"argument integer {index} outside 0 to {ARG_INTS - 1}")
        return int(_INT32.unpack_from(self.args, 4 * index)[0])

    def arg_ints(self) -> list[int]:
        """The first ``arg_count`` integers of the argument area (at most 40)."""
        count = max(0, min(self.arg_count, ARG_INTS))
        return list(struct.unpack_from(f"<{count}i", self.args))

    def set_args(self, args: Args, arg_count: int | None = None) -> None:
        """Fills the argument area (the rest becomes 0). ``arg_count``
        becomes the given one, else the number of integers given, else
        stays."""
        data, count = args_bytes(args)
        ctypes.memset(self.args, 0, ARGS_SIZE)
        ctypes.memmove(self.args, data, len(data))
        if arg_count is not None:
            self.arg_count = arg_count
        elif count is not None:
            self.arg_count = count

    # The piece format of a text sent in several records.
    @property
    def piece_number(self) -> int:
        return int(self.args[0]) & 0x7F

    @property
    def is_last_piece(self) -> bool:
        return bool(self.args[0] & 0x80)

    @property
    def piece_code(self) -> int:
        return int(self.args[1])

    @property
    def piece_length(self) -> int:
        return int(self.args[2]) | int(self.args[3]) << 8

    @property
    def piece_data(self) -> bytes:
        """The data of this piece (at most 156 bytes, whatever its length
        field claims)."""
        return bytes(self.args[4:4 + min(self.piece_length, PIECE_DATA_SIZE)])

    def __repr__(self) -> str:
        return (f"Message(to={self.to}, from_={self.from_}, serial={self.serial}, op={self.op}, "
                f"wants_ack={self.wants_ack}, wants_reply={self.wants_reply}, "
                f"result={self.result}, arg_count={self.arg_count})")


class Header(ctypes.Structure):
    """The area's 68-byte header, as read under the mutex."""

    _fields_ = [
        ("next_message_serial", ctypes.c_int32),
        ("queue_head_tail", (ctypes.c_int32 * 2) * 5),
        ("start_msgs", ctypes.c_int32),
        ("next_free", ctypes.c_int32),
        ("max_msg", ctypes.c_int32),
        ("coordinator_window", ctypes.c_int32),
        ("attached", ctypes.c_uint8 * 5),
        ("padding", ctypes.c_uint8 * 3),
    ]

    next_message_serial: int
    queue_head_tail: ctypes.Array[ctypes.Array[ctypes.c_int32]]
    start_msgs: int
    next_free: int
    max_msg: int
    coordinator_window: int
    attached: ctypes.Array[ctypes.c_uint8]

    def queue(self, process: int) -> tuple[int, int]:
        """The head and tail offsets of a process's queue (-1: empty)."""
        head, tail = self.queue_head_tail[process]
        return int(head), int(tail)


class Queued(ctypes.Structure):
    """One record of a queue listing: where its slot lies, its link, the
    record."""

    _fields_ = [
        ("offset", ctypes.c_int32),
        ("link", ctypes.c_int32),
        ("message", Message),
    ]

    offset: int
    link: int
    message: Message


assert ctypes.sizeof(Message) == MESSAGE_SIZE
assert ctypes.sizeof(Header) == 68
