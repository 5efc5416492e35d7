"""The station's message area for Python programs, over libyarrowby.

The five processes of the station (Drovan 0, Lenwick 1, Skarbo 2, Tolvane
3, Quimber 4) talk through one shared-memory message area: a queue of
200-byte records per process, a shared mutex and a wake-up event each. The
coordinator makes the area with :meth:`Area.create`; the others attach to
it with :meth:`Area.attach`. A sibling that serves its requests::

    import yarrowby

    with yarrowby.Area.attach(yarrowby.QUIMBER) as area:
        while True:
            request = area.take()                 # waits; Ctrl-C ends it
            if request.wants_ack:
                area.acknowledge(request)
            if request.wants_reply:
                area.reply(request, 0)

and a coordinator's request to Tolvane::

    with yarrowby.Area.attach(yarrowby.DROVAN) as area:
        answers = area.call(yarrowby.TOLVANE, "Identify", ack=True, timeout=10)
        print(answers.reply.arg_ints())

Time limits are ``timeout=`` keywords in seconds (None: no limit); a
failed call raises :class:`YarrowbyError` with the library's ``code`` and
its ``text``, or one of its subclasses (:class:`NoMessage` and
:class:`Busy` are also TimeoutError). Texts are bytes; a str is encoded as
UTF-8 with ``surrogateescape``, as file names are. The library is found by
its SONAME libyarrowby.so.1; YARROWBY_LIBRARY names another file.
"""

from .area import (AREA_SIZE, CALL_TIMEOUT, DEFAULT_TIMEOUT, TEXT_LIMIT, TEXT_TIMEOUT, Answer,
                   Answers, Area, ReceivedText, remove)
from .errors import (AreaExists, Busy, Code, InvalidArgument, NoArea, NoMessage, NoRoom,
                     TextBroken, TextTooLong, YarrowbyError, code_text)
from .message import (ARGS_SIZE, MESSAGE_SIZE, PIECE_DATA_SIZE, Header, Message, Queued, decode,
                      encode, join_strings, split_strings)
from .names import (ANY_SENDER, Process, build_stamp, library_version, op_code, op_name,
                    process_name)
from .window import WINDOW_MESSAGE, Datagram, Window

__version__ = "1.0.0"

DROVAN = Process.DROVAN
LENWICK = Process.LENWICK
SKARBO = Process.SKARBO
TOLVANE = Process.TOLVANE
QUIMBER = Process.QUIMBER
ACK = Answer.ACK
REPLY = Answer.REPLY

__all__ = [
    "ACK", "ANY_SENDER", "AREA_SIZE", "ARGS_SIZE", "Answer", "Answers", "Area", "AreaExists",
    "Busy", "CALL_TIMEOUT", "Code", "DEFAULT_TIMEOUT", "DROVAN", "Datagram", "Header",
    "InvalidArgument", "LENWICK", "MESSAGE_SIZE", "Message", "NoArea", "NoMessage", "NoRoom",
    "PIECE_DATA_SIZE", "Process", "QUIMBER", "Queued", "REPLY", "ReceivedText", "SKARBO",
    "TEXT_LIMIT", "TEXT_TIMEOUT", "TOLVANE", "TextBroken", "TextTooLong", "WINDOW_MESSAGE",
    "Window", "YarrowbyError", "build_stamp", "code_text", "decode", "encode", "join_strings",
    "library_version", "op_code", "op_name", "process_name", "remove", "split_strings",
]
