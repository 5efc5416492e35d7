"""A library handle shared by the threads of one process.

The library lets several threads use one handle at once, but the handle
must not be let go while one of them is still inside a call. close() may
come from any thread at any time: it refuses new calls at once, and the
handle goes with the last call that was still running.
"""

from __future__ import annotations

import math
import threading
import time
from typing import Callable, Optional

from ._clib import BUSY, FOREVER, NO_MESSAGE

# Waits longer than this are made of several calls, so that the thread
# comes back to the interpreter between them: Ctrl-C (KeyboardInterrupt)
# and other signal handlers then run within this time.
WAIT_SLICE = 0.25
_SLICE_MS = 250
_MAX_MS = 0x7FFFFFFF


def milliseconds(timeout: Optional[float]) -> int:
    """A time limit in seconds (None: none) as the library's milliseconds,
    rounded up so that a short limit never becomes 0."""
    if timeout is None:
        return FOREVER
    if not timeout >= 0:  # NaN too
        raise ValueError(f"a time limit must be 0 or more seconds, not {timeout!r}")
    return min(math.ceil(timeout * 1000), _MAX_MS)


class Wait:
    """The calls that make up one wait of ``timeout`` seconds (None:
    without limit): each gets ``ms``, at most WAIT_SLICE seconds, and
    again() says after it whether another is due. A class rather than a
    generator: it costs less to make, and most waits end with their first
    call."""

    __slots__ = ("ms", "_timeout", "_started")

    def __init__(self, timeout: Optional[float]) -> None:
        self._timeout = timeout
        self._started = 0.0
        if timeout is None:
            self.ms = _SLICE_MS
            return
        ms = milliseconds(timeout)
        if ms > _SLICE_MS:
            self._started = time.monotonic()
            ms = _SLICE_MS
        self.ms = ms

    def again(self, code: int) -> bool:
        """Whether to call again after a call that gave ``code``: only after
        NO_MESSAGE or BUSY, and only while time is left (``ms`` is then
        the next call's)."""
        if code != NO_MESSAGE and code != BUSY:
            return False
        if self._timeout is None:
            return True
        if self._started == 0.0:  # a short wait: one call was all of it
            return False
        left = self._timeout - (time.monotonic() - self._started)
        if left <= 0:
            return False
        self.ms = milliseconds(min(WAIT_SLICE, left))
        return True


class Handle:
    """A handle of the library with the calls running on it counted."""

    def __init__(self, value: int, release: Callable[[int], None], kind: str) -> None:
        self._value: Optional[int] = value
        self._release = release
        self._kind = kind
        self._lock = threading.Lock()
        self._calls = 0
        self._closing = False

    @property
    def closed(self) -> bool:
        return self._closing

    def enter(self) -> int:
        """The handle for one call; ValueError once closed."""
        # acquire() and release() rather than `with`: this runs twice in
        # every call of the module.
        self._lock.acquire()
        value = self._value
        if self._closing or value is None:
            self._lock.release()
            raise ValueError(f"operation on a closed {self._kind}")
        self._calls += 1
        self._lock.release()
        return value

    def leave(self) -> None:
        self._lock.acquire()
        self._calls -= 1
        value = self._take_if_done() if self._closing else None
        self._lock.release()
        if value is not None:
            self._release(value)

    def close(self) -> None:
        with self._lock:
            self._closing = True
            value = self._take_if_done()
        if value is not None:
            self._release(value)

    def _take_if_done(self) -> Optional[int]:
        if not self._closing or self._calls > 0:
            return None
        value, self._value = self._value, None
        return value
