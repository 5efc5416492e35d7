"""The coordinator's window: the datagram that every record queued for
Drovan sends to the window number published in the area's header."""

from __future__ import annotations

import ctypes
from typing import NamedTuple, Optional

from ._clib import lib
from ._handle import Handle, Wait
from .errors import check

#: The window message of a record queued for Drovan.
WINDOW_MESSAGE = 0x0502


class Datagram(NamedTuple):
    """A window message: 0x0502, the sender's identity, 0."""

    message: int
    first: int
    second: int


class Window:
    """The coordinator's endpoint for window number ``number``; a context
    manager that closes it on leaving. Publish the number with
    :meth:`yarrowby.Area.set_coordinator_window`."""

    def __init__(self, value: int, number: int) -> None:
        """Use :meth:`open`."""
        self._handle = Handle(value, lib.yarrowby_window_close, "window")
        self.number = number

    @classmethod
    def open(cls, number: int, *, namespace: Optional[str] = None) -> Window:
        """Binds the endpoint of window ``number`` in the station's namespace
        (None: YARROWBY_NAMESPACE)."""
        value = ctypes.c_void_p()
        check(lib.yarrowby_window_open(None if namespace is None else namespace.encode(), number,
                                       value), "window_open")
        assert value.value is not None
        return cls(value.value, number)

    def receive(self, *, timeout: Optional[float] = None) -> Datagram:
        """The next datagram; :class:`yarrowby.NoMessage` when none came
        within ``timeout`` seconds (None: no limit)."""
        values = (ctypes.c_int32 * 3)()
        handle = self._handle.enter()
        try:
            wait = Wait(timeout)
            while True:
                code = lib.yarrowby_window_receive(handle, wait.ms, values)
                if not wait.again(code):
                    break
        finally:
            self._handle.leave()
        check(code, "window_receive")
        return Datagram(*values)

    @property
    def closed(self) -> bool:
        return self._handle.closed

    def close(self) -> None:
        """Closes the endpoint; closing twice does nothing."""
        self._handle.close()

    def __enter__(self) -> Window:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None:
            handle.close()
