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
from typing import Callable, Iterator, Optional

from ._clib import FOREVER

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


def slices(timeout: Optional[float]) -> Iterator[int]:
    """The time limits, in milliseconds, of the calls that make up a wait of
    ``timeout`` seconds (None: without limit): slices of at most WAIT_SLICE
    seconds until the time is up. The caller stops early once a call gives
    a code other than NO_MESSAGE or BUSY."""
    if timeout is None:
        while True:
            yield _SLICE_MS
    ms = milliseconds(timeout)
    if ms <= _SLICE_MS:
        yield ms
        return
    deadline = time.monotonic() + ms / 1000
    yield _SLICE_MS
    while (left := deadline - time.monotonic()) > 0:
        yield milliseconds(min(WAIT_SLICE, left))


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
