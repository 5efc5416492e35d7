"""Process identities, operation codes and their names."""

from __future__ import annotations

import ctypes
import enum

from ._clib import lib


class Process(enum.IntEnum):
    """The station's process identities. Only 0 to 4 have a queue; NONE
    also stands for "any sender" in a filter."""

    DROVAN = 0   #: the coordinator, which makes the area
    LENWICK = 1  #: detector control
    SKARBO = 2   #: station and enclosure control
    TOLVANE = 3  #: network, files and mail
    QUIMBER = 4  #: analysis
    ALL = 5      #: all processes (a name only, no queue)
    NONE = 6     #: no process


ANY_SENDER = 6

# The block of operation codes that each receiving process serves; the
# coordinator serves none.
_OPERATION_BLOCKS = {
    Process.LENWICK: range(0, 34),
    Process.SKARBO: range(34, 59),
    Process.QUIMBER: range(59, 67),
    Process.TOLVANE: range(67, 82),
}


def op_name(op: int) -> str:
    """The name of an operation code ("SendFile"; "?" outside 0 to 81)."""
    name: bytes = lib.yarrowby_op_name(op)
    return name.decode()


def op_code(name: str, process: int | None = None) -> int:
    """The code of an operation name, in any letter case.

    Several processes have operations of the same name ("Identify" is 3,
    35, 60 and 68): with ``process`` the code is looked up in the block of
    the process that serves it; without, Tolvane's block comes first, then
    the lowest code. ValueError when there is none.
    """
    if process is None:
        code = int(lib.yarrowby_op_code(name.encode()))
        if code < 0:
            raise ValueError(f"no operation is called {name!r}")
        return code
    block = _OPERATION_BLOCKS.get(Process(process))
    if block is None:
        raise ValueError(f"{process_name(process)} serves no operations")
    wanted = name.casefold()
    for code in block:
        if op_name(code).casefold() == wanted:
            return code
    raise ValueError(f"{process_name(process)} has no operation called {name!r}")


def process_name(identity: int) -> str:
    """The name of a process identity ("Drovan" ... "None", "Unknown process 9")."""
    buffer = ctypes.create_string_buffer(40)
    lib.yarrowby_process_name(identity, buffer, len(buffer))
    return buffer.value.decode()


def build_stamp(timestamp: str) -> int:
    """The build stamp of a time stamp text such as "Mon Dec 16 12:31:43
    2013" (448633903); 0 when the text cannot be read."""
    return int(lib.yarrowby_build_stamp(timestamp.encode()))


def library_version() -> str:
    """The version of the loaded libyarrowby ("1.0.0")."""
    version: bytes = lib.yarrowby_version()
    return version.decode()
