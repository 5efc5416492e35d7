#!/usr/bin/env python3
"""A station sibling on the yarrowby module: attaches to the message area
as Quimber, serves the requests addressed to it and answers them.

    sibling.py [--namespace PREFIX]

Each request is acknowledged when its sender asks for it and gets its
completion reply: Identify with three integers (identity, major and minor
version), LogDirChg after its text (the new log folder, sent in pieces)
has been gathered, the other operations of Quimber's block with result 0,
and operations of other processes with -1. Ctrl-C or SIGTERM ends it.
"""

import argparse
import signal
import sys
from typing import Optional, Sequence

import yarrowby

ME = yarrowby.QUIMBER
VERSION = (1, 0)
OPERATIONS = range(59, 67)  # Quimber's block of operation codes
IDENTIFY = yarrowby.op_code("Identify", ME)
LOG_DIRECTORY = yarrowby.op_code("LogDirChg", ME)


def serve(area: yarrowby.Area, request: yarrowby.Message) -> None:
    """Carries out one request and answers it."""
    name = yarrowby.op_name(request.op)
    sender = yarrowby.process_name(request.from_)
    if request.wants_ack:
        area.acknowledge(request)
    result = 0
    args: Optional[Sequence[int]] = None
    if request.op == IDENTIFY:
        args = (ME, *VERSION)
    elif request.op == LOG_DIRECTORY:
        try:
            folder = area.receive_text(request).strings()[0]
            print(f"{name} from {sender} serial={request.serial}: {folder}", flush=True)
        except (yarrowby.YarrowbyError, IndexError) as error:
            print(f"{name} from {sender} serial={request.serial}: {error}", flush=True)
            result = 1
    elif request.op not in OPERATIONS:
        result = -1
    if request.wants_reply:
        area.reply(request, result, args=args)


def main() -> int:
    parser = argparse.ArgumentParser(description="Serves Quimber's requests.")
    parser.add_argument("--namespace", help="prefix of the station's named objects")
    options = parser.parse_args()
    # SIGTERM ends it the way Ctrl-C does: the area is let go on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        area = yarrowby.Area.attach(ME, namespace=options.namespace)
    except yarrowby.YarrowbyError as error:
        print(f"sibling: {error}", file=sys.stderr)
        return 1
    with area:
        print("serving as Quimber", flush=True)
        try:
            while True:
                request = area.take()  # waits for the next one
                try:
                    serve(area, request)
                except yarrowby.YarrowbyError as error:  # this request's answer failed
                    print(f"sibling: serial={request.serial}: {error}", file=sys.stderr)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
