#!/usr/bin/env python3
"""Request round trips of a Python coordinator on the yarrowby module,
against the same exchange from a C coordinator on libyarrowby and from the
`yarrowby` tool, which starts a process per request. All in one run.

One round trip is what the station does for every request: the
coordinator queues it with wantsAck and wantsReply, a minimal server in C
answers with the acknowledgement and the completion reply, and the
coordinator takes both. A last row turns it round: the C coordinator
against a server written in Python, the shape of a Python sibling.

Usage: bench_python --peer ROUNDTRIP_PEER --yarrowby YARROWBY [ROUND_TRIPS]
(default 10000 round trips per row and round, a hundredth of them for the
tool)
(bench/messaging's CMake writes the wrapper that passes both programs.)
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import threading
import time
from typing import Callable

import yarrowby

LIMIT = 10.0
STOP_OP = -1
ROUNDS = 5


def python_coordinator(area: yarrowby.Area, count: int) -> float:
    start = time.perf_counter()
    for _ in range(count):
        request = area.send(yarrowby.TOLVANE, 67, ack=True, reply=True, timeout=LIMIT)
        area.wait_answers(request.serial, timeout=LIMIT)
    return count / (time.perf_counter() - start)


def c_coordinator(peer: str, count: int) -> float:
    done = subprocess.run([peer, "coordinate", str(count)], check=True, capture_output=True,
                          text=True)
    exchanges, seconds = done.stdout.split()
    return int(exchanges) / float(seconds)


def yarrowby_tool(tool: str, count: int) -> float:
    command = [tool, "send", "NoOp", "--to", "Tolvane", "--ack", "--reply", "--timeout", "10"]
    start = time.perf_counter()
    for _ in range(count):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return count / (time.perf_counter() - start)


def python_server() -> None:
    with yarrowby.Area.attach(yarrowby.TOLVANE) as area:
        while True:
            request = area.take(sender=yarrowby.DROVAN, timeout=LIMIT)
            if request.op == STOP_OP:
                return
            area.acknowledge(request)
            area.reply(request)


def against_c_server(peer: str, measure: Callable[[], float]) -> float:
    server = subprocess.Popen([peer, "serve"])
    try:
        return measure()
    finally:
        with yarrowby.Area.attach(yarrowby.DROVAN) as area:
            area.send(yarrowby.TOLVANE, STOP_OP)
        server.wait(LIMIT)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer", required=True)
    parser.add_argument("--yarrowby", required=True)
    parser.add_argument("round_trips", nargs="?", type=int, default=10000)
    options = parser.parse_args()
    count = max(1, options.round_trips)
    tool_count = max(1, count // 100)
    # A namespace of its own, so that a running station is not disturbed.
    os.environ["YARROWBY_NAMESPACE"] = f"benchpy{os.getpid()}_"

    with yarrowby.Area.create(remove_on_close=True) as area:
        # The best of a few rounds, taken in turns, so that what else the
        # machine does weighs on every row alike.
        c_rate = python_rate = tool_rate = python_server_rate = 0.0
        for _ in range(ROUNDS):
            c_rate = max(c_rate, against_c_server(
                options.peer, lambda: c_coordinator(options.peer, count)))
            python_rate = max(python_rate, against_c_server(
                options.peer, lambda: python_coordinator(area, count)))
            tool_rate = max(tool_rate, against_c_server(
                options.peer, lambda: yarrowby_tool(options.yarrowby, tool_count)))
            server = threading.Thread(target=python_server)
            server.start()
            python_server_rate = max(python_server_rate, c_coordinator(options.peer, count))
            area.send(yarrowby.TOLVANE, STOP_OP)
            server.join()

    print(f"round trips (request, ack, reply) against a C server: {count} each, "
          f"{tool_count} for yarrowby; the best of {ROUNDS} rounds")
    print(f"C coordinator (libyarrowby):                 {c_rate:10.0f} per second")
    print(f"Python coordinator (the yarrowby module):    {python_rate:10.0f} per second")
    print(f"yarrowby send, a process per request:        {tool_rate:10.0f} per second")
    print(f"C coordinator against a Python server:       {python_server_rate:10.0f} per second")
    print(f"ratio Python / C coordinator:                {python_rate / c_rate:10.2f} "
          f"(goal 0.50 or more)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
