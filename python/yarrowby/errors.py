"""The library's result codes and the exceptions that carry them."""

from __future__ import annotations

import enum
from typing import TYPE_CHECKING, Optional

from ._clib import lib

if TYPE_CHECKING:
    from .area import Answers, ReceivedText
    from .message import Message


class Code(enum.IntEnum):
    """The result codes of the library's calls."""

    OK = 0
    NO_MESSAGE = 1      #: nothing that matched came within the time limit
    BUSY = 2            #: the area's mutex or a named object was not free in time
    NO_AREA = 3         #: the area does not exist
    AREA_EXISTS = 4     #: create: the area exists already
    CANNOT_MAP = 5      #: the area cannot be sized or mapped, or is too small
    NO_ROOM = 6         #: the area is full, even after a compaction
    BAD_PROCESS = 7     #: a process identity outside 0 to 4
    SAME_PROCESS = 8    #: sender and receiver are the same process
    INVALID = 9         #: a bad argument (size, namespace, piece size)
    TEXT_TOO_LONG = 10  #: a piece claims too much, or the text outgrows its limit
    TEXT_BROKEN = 11    #: the text cannot be whole without another request's records
    SYSTEM_ERROR = 12   #: the system refused a named object or memory


def code_text(code: int) -> str:
    """The library's text of a code ("no message within the time limit", ...)."""
    text: bytes = lib.yarrowby_code_text(int(code))
    return text.decode()


class YarrowbyError(Exception):
    """A call of the library did not succeed: ``code`` says why (a
    :class:`Code`, or a plain int for a code this module does not know),
    ``text`` is the library's text of it, ``operation`` the call.

    Some calls tell what they got done before the failure: ``message``
    (send: the request, whose serial names the pieces already queued),
    ``received`` (receive_text: the text joined so far) and ``answers``
    (wait_answers: the answers that came)."""

    message: Optional[Message] = None
    received: Optional[ReceivedText] = None
    answers: Optional[Answers] = None

    def __init__(self, code: int, operation: str) -> None:
        try:
            self.code: int = Code(code)
        except ValueError:
            self.code = code
        self.text = code_text(code)
        self.operation = operation
        super().__init__(f"{operation}: {self.text} (code {int(code)})")


class NoMessage(YarrowbyError, TimeoutError):
    """Nothing that matched came within the time limit."""


class Busy(YarrowbyError, TimeoutError):
    """The area's mutex, or a named object being opened, was not free
    within the time limit (a process holds it, or died holding it unmapped)."""


class NoArea(YarrowbyError):
    """The message area does not exist (the coordinator has not made it)."""


class AreaExists(YarrowbyError):
    """The area to be made exists already."""


class NoRoom(YarrowbyError):
    """The area is full, even after a compaction."""


class InvalidArgument(YarrowbyError, ValueError):
    """The library refused an argument (a bad namespace, size or piece size)."""


class TextTooLong(YarrowbyError):
    """A piece claims more than a record holds, or the text outgrows its
    limit; the rest of its pieces were taken off the queue and dropped."""


class TextBroken(YarrowbyError):
    """The text cannot be whole without a record of another request, which
    stays queued."""


_EXCEPTIONS: dict[int, type[YarrowbyError]] = {
    Code.NO_MESSAGE: NoMessage,
    Code.BUSY: Busy,
    Code.NO_AREA: NoArea,
    Code.AREA_EXISTS: AreaExists,
    Code.NO_ROOM: NoRoom,
    Code.INVALID: InvalidArgument,
    Code.TEXT_TOO_LONG: TextTooLong,
    Code.TEXT_BROKEN: TextBroken,
}


def error(code: int, operation: str) -> YarrowbyError:
    """The exception for a code other than OK."""
    return _EXCEPTIONS.get(code, YarrowbyError)(code, operation)


def check(code: int, operation: str, **done: object) -> None:
    """Raises the exception of a code other than OK, with what the call got
    done before it failed (``message``, ``received``, ``answers``)."""
    if code != 0:
        failure = error(code, operation)
        for name, value in done.items():
            setattr(failure, name, value)
        raise failure
