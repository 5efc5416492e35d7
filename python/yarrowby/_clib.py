"""Loads libyarrowby and declares the prototypes of its C calls.

The library is found by its SONAME, as the system's loader finds it. The
environment variable YARROWBY_LIBRARY names another file instead (the
build tree's library, for its tests).
"""

from __future__ import annotations

import ctypes
import os

from .message import Header, Message, Queued

SONAME = "libyarrowby.so.1"
LIBRARY_VARIABLE = "YARROWBY_LIBRARY"
FOREVER = -1

# Result codes of the C calls.
OK = 0
NO_MESSAGE = 1
BUSY = 2

_c_int32_p = ctypes.POINTER(ctypes.c_int32)
_c_size_t_p = ctypes.POINTER(ctypes.c_size_t)
_handle_p = ctypes.POINTER(ctypes.c_void_p)
_message_p = ctypes.POINTER(Message)

# name: (result type, argument types)
_PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    "yarrowby_code_text": (ctypes.c_char_p, [ctypes.c_int]),
    "yarrowby_version": (ctypes.c_char_p, []),
    "yarrowby_message_init": (None, [_message_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]),
    "yarrowby_op_name": (ctypes.c_char_p, [ctypes.c_int32]),
    "yarrowby_op_code": (ctypes.c_int32, [ctypes.c_char_p]),
    "yarrowby_process_name": (ctypes.c_size_t, [ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t]),
    "yarrowby_build_stamp": (ctypes.c_int32, [ctypes.c_char_p]),
    "yarrowby_create": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, _handle_p]),
    "yarrowby_attach": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int, _handle_p]),
    "yarrowby_detach": (None, [ctypes.c_void_p]),
    "yarrowby_remove": (ctypes.c_int, [ctypes.c_char_p]),
    "yarrowby_identity": (ctypes.c_int32, [ctypes.c_void_p]),
    "yarrowby_size": (ctypes.c_size_t, [ctypes.c_void_p]),
    "yarrowby_queue": (ctypes.c_int, [ctypes.c_void_p, _message_p, ctypes.c_uint, ctypes.c_int]),
    "yarrowby_queue_text": (ctypes.c_int, [
        ctypes.c_void_p, _message_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
        ctypes.c_uint, ctypes.c_int]),
    "yarrowby_take": (ctypes.c_int, [
        ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, _c_int32_p, ctypes.c_size_t,
        ctypes.c_int, _message_p]),
    "yarrowby_wait": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "yarrowby_receive_text": (ctypes.c_int, [
        ctypes.c_void_p, _message_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, _c_size_t_p,
        _c_int32_p, ctypes.POINTER(ctypes.c_uint8)]),
    "yarrowby_answer": (ctypes.c_int, [
        ctypes.c_void_p, _message_p, ctypes.c_uint, ctypes.c_int32, ctypes.c_int]),
    "yarrowby_wait_answers": (ctypes.c_int, [
        ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint, ctypes.c_int, _message_p, _message_p,
        ctypes.POINTER(ctypes.c_uint)]),
    "yarrowby_sweep": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, _c_size_t_p]),
    "yarrowby_depths": (ctypes.c_int, [ctypes.c_void_p, _c_int32_p, ctypes.c_int]),
    "yarrowby_read_header": (ctypes.c_int, [
        ctypes.c_void_p, ctypes.POINTER(Header), ctypes.c_int]),
    "yarrowby_list": (ctypes.c_int, [
        ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(Queued), ctypes.c_size_t, _c_size_t_p,
        ctypes.c_int]),
    "yarrowby_set_coordinator_window": (ctypes.c_int, [
        ctypes.c_void_p, ctypes.c_int32, ctypes.c_int]),
    "yarrowby_window_open": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int32, _handle_p]),
    "yarrowby_window_close": (None, [ctypes.c_void_p]),
    "yarrowby_window_receive": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, _c_int32_p]),
}


def _load() -> ctypes.CDLL:
    path = os.environ.get(LIBRARY_VARIABLE) or SONAME
    try:
        # A CDLL lets go of the interpreter's lock during every call, so
        # that one thread's wait does not stop the others.
        library = ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(f"yarrowby: cannot load the station library {path}: {error}") from error
    for name, (result, arguments) in _PROTOTYPES.items():
        try:
            function = getattr(library, name)
        except AttributeError as error:
            raise ImportError(f"yarrowby: {path} has no {name}") from error
        function.restype = result
        function.argtypes = arguments
    return library


lib = _load()
