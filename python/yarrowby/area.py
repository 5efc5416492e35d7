"""The message area: made by the coordinator, attached by every process."""

from __future__ import annotations

import ctypes
import enum
import os
import time
from dataclasses import dataclass
from typing import Callable, Iterable, Optional, Union

from ._clib import lib
from ._handle import Handle, Wait, milliseconds
from .errors import check
from .message import Args, Header, Message, Queued, Text, decode, split_strings, text_bytes
from .names import ANY_SENDER, Process, op_code

#: The time limit of calls that wait only for the area's mutex and the
#: opening of its named objects.
DEFAULT_TIMEOUT = 5.0
#: The time limit of receive_text: the station's own for the pieces of a text.
TEXT_TIMEOUT = 30.0
#: The time limit of call(): queueing the request and its answers.
CALL_TIMEOUT = 60.0
#: The default size of a new area: one granule, 320 records.
AREA_SIZE = 65536
#: The default limit of a text that receive_text gathers.
TEXT_LIMIT = 65536

Op = Union[int, str]


class Answer(enum.IntFlag):
    """The kinds of answer to a request."""

    ACK = 1    #: the acknowledgement: the request sent back with its flags
    REPLY = 2  #: the completion reply: both flags cleared, the result set


_ACK = int(Answer.ACK)
_REPLY = int(Answer.REPLY)


@dataclass
class Answers:
    """The answers of a request taken so far (None: not come)."""

    ack: Optional[Message] = None
    reply: Optional[Message] = None


@dataclass(frozen=True)
class ReceivedText:
    """A text gathered from its pieces, with the ``arg_count`` and the
    ``piece_code`` of its first piece."""

    data: bytes
    arg_count: int
    piece_code: int

    def split(self) -> list[bytes]:
        """The text's NUL-ended strings."""
        return split_strings(self.data)

    def strings(self) -> list[str]:
        """The text's NUL-ended strings, decoded (see :func:`yarrowby.decode`)."""
        return [decode(string) for string in self.split()]


def _namespace(namespace: Optional[str]) -> Optional[bytes]:
    return None if namespace is None else namespace.encode()


def remove(namespace: Optional[str] = None) -> bool:
    """Removes the area, its mutex and its events (the coordinator's, when
    the station closes); False when there was no area. The namespace is
    the prefix of the station's named objects; None takes
    YARROWBY_NAMESPACE from the environment."""
    code = lib.yarrowby_remove(_namespace(namespace))
    if code == 3:  # no area: the other objects were removed all the same
        return False
    check(code, "remove")
    return True


class Area:
    """The message area as one process uses it.

    Made by :meth:`create` (the coordinator) or :meth:`attach` (every other
    process); a context manager that lets the area go on leaving. One Area
    serves every thread of the process at once. Each call that may wait
    takes ``timeout`` in seconds (a float; None waits without limit), which
    bounds all of its waits, the area's mutex included, and raises
    :class:`yarrowby.NoMessage` or :class:`yarrowby.Busy` (both
    TimeoutError) when the time is up.
    """

    def __init__(self, value: int, identity: int, remove_namespace: Optional[str] = None) -> None:
        """Use :meth:`create` or :meth:`attach`."""
        # The C call itself, not a function of this module that looks it up
        # by name: a collector at the interpreter's exit may come late.
        self._handle = Handle(value, lib.yarrowby_detach, "message area")
        self._identity = identity
        self._size = int(lib.yarrowby_size(value))
        self._remove_namespace = remove_namespace

    @classmethod
    def create(cls, size: int = AREA_SIZE, *, namespace: Optional[str] = None,
               timeout: Optional[float] = DEFAULT_TIMEOUT, remove_on_close: bool = False) -> Area:
        """The coordinator's: makes a new area of ``size`` bytes (rounded
        up to 65536) with its queues set up, attached as Drovan.
        :class:`yarrowby.AreaExists` when it exists already. With
        ``remove_on_close`` the area is removed again when this object is
        closed (a station of its own for a test or a tool)."""
        if remove_on_close and namespace is None:
            namespace = os.environ.get("YARROWBY_NAMESPACE", "")
        value = ctypes.c_void_p()
        check(lib.yarrowby_create(_namespace(namespace), size, milliseconds(timeout),
                                  value), "create")
        assert value.value is not None
        return cls(value.value, Process.DROVAN, namespace if remove_on_close else None)

    @classmethod
    def attach(cls, identity: int, *, namespace: Optional[str] = None,
               timeout: Optional[float] = DEFAULT_TIMEOUT) -> Area:
        """Attaches to the existing area as ``identity`` (0 to 4; 1 to 4
        are marked attached in the header). :class:`yarrowby.NoArea` when
        there is none."""
        value = ctypes.c_void_p()
        check(lib.yarrowby_attach(_namespace(namespace), identity, milliseconds(timeout),
                                  value), "attach")
        assert value.value is not None
        return cls(value.value, identity)

    @property
    def identity(self) -> int:
        """The process identity this area was attached as."""
        return self._identity

    @property
    def size(self) -> int:
        """The size of the area in bytes."""
        return self._size

    @property
    def closed(self) -> bool:
        return self._handle.closed

    def close(self) -> None:
        """Lets the area go (it stays for the others; see :func:`remove`).
        Calls still running in other threads finish first; later ones
        raise ValueError. Closing twice does nothing."""
        if self._handle.closed:
            return
        self._handle.close()
        if self._remove_namespace is not None:
            remove(self._remove_namespace)

    def __enter__(self) -> Area:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None and not handle.closed:
            handle.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self._size} bytes"
        return f"<yarrowby.Area as {Process(self._identity).name.title()}, {state}>"

    def _op(self, op: Op, process: int) -> int:
        if isinstance(op, str):
            return op_code(op, process if process in (1, 2, 3, 4) else None)
        return op

    # Sending.

    def send(self, to: int, op: Op, text: Optional[Text] = None, *, ack: bool = False,
             reply: bool = False, args: Optional[Args] = None, arg_count: Optional[int] = None,
             piece_size: Optional[int] = None, piece_code: int = 0,
             timeout: Optional[float] = DEFAULT_TIMEOUT) -> Message:
        """Queues a request for process ``to`` with a new serial and gives
        the record queued (its ``serial`` names the request).

        ``op`` is a code or a name of the receiver's operations. ``ack``
        and ``reply`` ask for the acknowledgement and the completion
        reply. A ``text`` travels in pieces of one serial, each of at most
        ``piece_size`` bytes (1 to 156; None: 156): bytes as they stand, a
        str encoded (:func:`yarrowby.encode`), or a list of strings, each
        followed by a NUL (``arg_count`` then defaults to their number).
        Without a text, ``args`` fills the record's argument area (bytes or
        32-bit integers). When a later piece is refused, the earlier ones
        stay queued under the serial of the exception's ``message``.
        """
        message = Message(to, self._identity, self._op(op, to), wants_ack=ack, wants_reply=reply)
        ms = milliseconds(timeout)
        if text is None:
            if args is not None:
                message.set_args(args, arg_count)
            elif arg_count is not None:
                message.arg_count = arg_count
            handle = self._handle.enter()
            try:
                code = lib.yarrowby_queue(handle, message, 1, ms)
            finally:
                self._handle.leave()
        else:
            if args is not None:
                raise ValueError("a request carries a text or args, not both")
            data, strings = text_bytes(text)
            if arg_count is not None:
                message.arg_count = arg_count
            elif strings is not None:
                message.arg_count = strings
            handle = self._handle.enter()
            try:
                code = lib.yarrowby_queue_text(handle, message, data, len(data), piece_size or 0,
                                               piece_code, ms)
            finally:
                self._handle.leave()
        check(code, "send", message=message)
        return message

    def queue(self, message: Message, *, new_serial: bool = False,
              timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """Queues one record as it stands for ``message.to``: with
        ``new_serial`` a request (its serial is written back into
        ``message``), else an answer made by hand that keeps its serial."""
        self._run("queue", lib.yarrowby_queue, message, 1 if new_serial else 0,
                  milliseconds(timeout))

    def call(self, to: int, op: Op, text: Optional[Text] = None, *, ack: bool = False,
             args: Optional[Args] = None, arg_count: Optional[int] = None,
             piece_size: Optional[int] = None, piece_code: int = 0,
             timeout: Optional[float] = CALL_TIMEOUT) -> Answers:
        """Sends a request that wants its reply (and, with ``ack``, its
        acknowledgement) and waits for them, all within ``timeout``."""
        deadline = _Deadline(timeout)
        request = self.send(to, op, text, ack=ack, reply=True, args=args, arg_count=arg_count,
                            piece_size=piece_size, piece_code=piece_code, timeout=deadline.left())
        wanted = Answer.REPLY | (Answer.ACK if ack else 0)
        return self.wait_answers(request.serial, wanted, timeout=deadline.left())

    # Taking and answering.

    def take(self, *, sender: int = ANY_SENDER, serial: int = 0,
             ops: Iterable[Op] = (), timeout: Optional[float] = None) -> Message:
        """Takes the first record of the own queue that passes the
        filters: from ``sender`` (ANY_SENDER: anyone), of ``serial`` (0:
        any) and one of ``ops`` (none: any; codes or names of the own
        operations), waiting within ``timeout``. :class:`yarrowby.NoMessage`
        when none came."""
        message = Message.blank()
        codes = [self._op(op, self._identity) for op in ops]
        array = (ctypes.c_int32 * len(codes))(*codes) if codes else None
        handle = self._handle.enter()
        try:
            wait = Wait(timeout)
            while True:
                code = lib.yarrowby_take(handle, sender, serial, array, len(codes), wait.ms,
                                         message)
                if not wait.again(code):
                    break
        finally:
            self._handle.leave()
        check(code, "take")
        return message

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits on the own event without taking anything: True when it was
        set, False when the time ran out."""
        handle = self._handle.enter()
        try:
            wait = Wait(timeout)
            while True:
                code = lib.yarrowby_wait(handle, wait.ms)
                if not wait.again(code):
                    break
        finally:
            self._handle.leave()
        if code == 1:
            return False
        check(code, "wait")
        return True

    def receive_text(self, first: Message, *, timeout: Optional[float] = TEXT_TIMEOUT,
                     limit: int = TEXT_LIMIT) -> ReceivedText:
        """Gathers the text of a request whose first piece ``first`` was
        taken; its later pieces are taken from the own queue. A text longer
        than ``limit`` bytes raises :class:`yarrowby.TextTooLong`. Every
        exception carries in ``received`` what was joined. Afterwards
        ``first`` names the request again (to, from_, serial), so that it
        can be answered."""
        buffer = ctypes.create_string_buffer(limit)
        length = ctypes.c_size_t()
        arg_count = ctypes.c_int32()
        piece_code = ctypes.c_uint8()
        handle = self._handle.enter()
        try:
            code = lib.yarrowby_receive_text(handle, first, milliseconds(timeout),
                                             buffer, limit, length,
                                             arg_count, piece_code)
        finally:
            self._handle.leave()
        received = ReceivedText(buffer.raw[:length.value], arg_count.value, piece_code.value)
        check(code, "receive_text", received=received)
        return received

    def acknowledge(self, request: Message, *, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """Sends the acknowledgement of a request taken from the own queue:
        the request back to its sender, flags kept, result 0."""
        self._answer(request, Answer.ACK, 0, timeout)

    def reply(self, request: Message, result: int = 0, *, args: Optional[Args] = None,
              arg_count: Optional[int] = None,
              timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """Sends the completion reply of a request taken from the own
        queue: a copy of it with both flags cleared and ``result``; ``args``
        (bytes or 32-bit integers) replaces its argument area."""
        if args is not None or arg_count is not None:
            request = request.copy()
            if args is not None:
                request.set_args(args, arg_count)
            elif arg_count is not None:
                request.arg_count = arg_count
        self._answer(request, Answer.REPLY, result, timeout)

    def _answer(self, request: Message, kind: int, result: int, timeout: Optional[float]) -> None:
        self._run("acknowledge" if kind == Answer.ACK else "reply", lib.yarrowby_answer,
                  request, kind, result, milliseconds(timeout))

    def wait_answers(self, serial: int, wanted: int = Answer.ACK | Answer.REPLY, *,
                     timeout: Optional[float] = None) -> Answers:
        """Waits for the answers ``wanted`` (ACK, REPLY or both) of the
        request ``serial``, taking every answer of that serial from the own
        queue as it comes (an acknowledgement that comes along while only
        the reply is wanted is taken too). :class:`yarrowby.NoMessage` when
        they did not all come in time; its ``answers`` holds those that did."""
        answers = Answers()
        taken = ctypes.c_uint()
        ack = Message.blank()
        reply = Message.blank()
        missing = int(wanted)  # plain ints: flag arithmetic on an enum is slow
        handle = self._handle.enter()
        try:
            wait = Wait(timeout)
            while True:
                # A record that an earlier slice took is the caller's now.
                if answers.ack is ack:
                    ack = Message.blank()
                if answers.reply is reply:
                    reply = Message.blank()
                code = lib.yarrowby_wait_answers(handle, serial, missing, wait.ms, ack,
                                                 reply, taken)
                if taken.value & _ACK:
                    answers.ack = ack
                    missing &= ~_ACK
                if taken.value & _REPLY:
                    answers.reply = reply
                    missing &= ~_REPLY
                if not wait.again(code):
                    break
        finally:
            self._handle.leave()
        check(code, "wait_answers", answers=answers)
        return answers

    def sweep(self, *, timeout: Optional[float] = DEFAULT_TIMEOUT) -> int:
        """Takes from the own queue the answers to requests whose sender
        has ended, which nobody can wait for any more; how many."""
        removed = ctypes.c_size_t()
        self._run("sweep", lib.yarrowby_sweep, milliseconds(timeout), removed)
        return removed.value

    # Looking at the area.

    def depths(self, *, timeout: Optional[float] = DEFAULT_TIMEOUT) -> tuple[int, ...]:
        """The number of records in each queue, in identity order."""
        depths = (ctypes.c_int32 * 5)()
        self._run("depths", lib.yarrowby_depths, depths, milliseconds(timeout))
        return tuple(depths)

    def header(self, *, timeout: Optional[float] = DEFAULT_TIMEOUT) -> Header:
        """A copy of the area's header."""
        header = Header()
        self._run("header", lib.yarrowby_read_header, header, milliseconds(timeout))
        return header

    def list_queue(self, queue: int, *,
                   timeout: Optional[float] = DEFAULT_TIMEOUT) -> list[Queued]:
        """The records of a process's queue in order, with their slots."""
        capacity = 16
        while True:
            entries = (Queued * capacity)()
            count = ctypes.c_size_t()
            self._run("list_queue", lib.yarrowby_list, queue, entries, capacity,
                      count, milliseconds(timeout))
            if count.value <= capacity:
                return list(entries[:count.value])
            capacity = count.value  # it grew between the count and the copy

    def set_coordinator_window(self, window: int, *,
                               timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """Publishes the coordinator's window number (0: none): every
        record queued for Drovan then sends that window a datagram (see
        :class:`yarrowby.Window`)."""
        self._run("set_coordinator_window", lib.yarrowby_set_coordinator_window, window,
                  milliseconds(timeout))

    def _run(self, operation: str, function: Callable[..., int], *arguments: object) -> None:
        handle = self._handle.enter()
        try:
            code = function(handle, *arguments)
        finally:
            self._handle.leave()
        check(code, operation)


class _Deadline:
    """One time limit shared by the steps of a call."""

    def __init__(self, timeout: Optional[float]) -> None:
        milliseconds(timeout)  # refuses what no call would take
        self._end = None if timeout is None else time.monotonic() + timeout

    def left(self) -> Optional[float]:
        if self._end is None:
            return None
        return max(0.0, self._end - time.monotonic())


