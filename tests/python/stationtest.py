"""What the Python tests share: a private namespace for each case, the
programs of the build, a child that holds the area's mutex, and a real
headless Tolvane.

The test command (tests/python/CMakeLists.txt) passes the build's paths in
the environment: YARROWBY_LIBRARY (the built library), TOLVANE_SOURCE_DIR,
TOLVANE_BINARY_DIR and TOLVANE_TEST_<PROGRAM> for each program used.
"""

from __future__ import annotations

import itertools
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from typing import Optional

import yarrowby

PYTHON = "/usr/bin/python3"
SOURCE_DIR = os.environ.get("TOLVANE_SOURCE_DIR", "")
BINARY_DIR = os.environ.get("TOLVANE_BINARY_DIR", "")

_cases = itertools.count()


def program(name: str) -> str:
    """The path of a built program, as the test command gives it."""
    return os.environ[f"TOLVANE_TEST_{name.upper().replace('-', '_')}"]


def wait_until(condition, timeout: float = 20.0) -> bool:
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


class NamespaceCase(unittest.TestCase):
    """A case with its own YARROWBY_NAMESPACE, so that cases run side by
    side; the named objects of the prefix are removed afterwards."""

    def setUp(self) -> None:
        self.prefix = f"tpy{os.getpid()}_{next(_cases)}_{random.randrange(10**6)}_"
        os.environ["YARROWBY_NAMESPACE"] = self.prefix
        self.addCleanup(self._remove_objects)

    def _remove_objects(self) -> None:
        for name in os.listdir("/dev/shm"):
            if name.startswith(self.prefix):
                os.unlink(os.path.join("/dev/shm", name))
        os.environ.pop("YARROWBY_NAMESPACE", None)

    def objects(self) -> list[str]:
        """The named objects of this case's namespace."""
        return sorted(name for name in os.listdir("/dev/shm") if name.startswith(self.prefix))

    def area(self, identity: int) -> yarrowby.Area:
        """The area attached as `identity`, let go at the end of the case."""
        area = yarrowby.Area.attach(identity, timeout=5)
        self.addCleanup(area.close)
        return area

    def hold_the_mutex(self) -> subprocess.Popen[bytes]:
        """A process that holds the area's mutex, stopped; killed at the
        end of the case (or by the case itself)."""
        holder = subprocess.Popen([program("mutex_holder")], stdout=subprocess.PIPE)
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout and holder.stdout.close()))
        self.assertEqual(holder.stdout.readline() if holder.stdout else b"", b"held\n")
        return holder

    def assertQuick(self, started: float, limit: float = 10.0) -> None:
        """A call that was to give up within its time limit did so; the
        bound is generous, since the machine may be loaded."""
        self.assertLess(time.monotonic() - started, limit)


def write_control_file(folder: str, network_lines: list[str]) -> None:
    """TolvaneControlFile.txt with these network lines, encrypted by the
    tests' own encryptor (tests/control/make_control_file.py)."""
    plain = os.path.join(folder, "control.plain")
    with open(plain, "w") as file:
        file.write("// Tolvane control file written by the Python tests\n"
                   "Version 1\n"
                   "MessageDirectory \"/data/messages\"\n"
                   "Network\n")
        file.writelines(line + "\n" for line in network_lines)
        file.write("EndNetwork\n")
    subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "tests/control/make_control_file.py"), plain,
                    os.path.join(folder, "TolvaneControlFile.txt")], check=True)
    os.unlink(plain)


class Station:
    """A headless Tolvane serving a station folder of its own (--station),
    its log echo and standard error kept in files there. The case's
    namespace must be set, and the area made, before it starts."""

    _LOG_LINE = re.compile(r"^\d\d:\d\d:\d\d (.*)$")

    def __init__(self) -> None:
        self.folder = tempfile.mkdtemp(prefix="tolvane_pytest_")
        self.scratch = os.path.join(self.folder, "scratch")
        os.mkdir(self.scratch)
        write_control_file(self.folder, [
            'NetworkEntry "archive" "127.0.0.1:1" "user" "secret" "local" "to@example.test" '
            '"from@example.test" 1 1'])
        self.process: Optional[subprocess.Popen[bytes]] = None

    def start(self) -> None:
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        with open(os.path.join(self.folder, "stdout.txt"), "wb") as out, \
                open(os.path.join(self.folder, "stderr_output.txt"), "wb") as errors:
            self.process = subprocess.Popen(
                [program("tolvane"), "--headless", "--station", self.folder],
                stdin=subprocess.DEVNULL, stdout=out, stderr=errors, cwd=self.scratch,
                env=environment)
        ready = wait_until(lambda: any(
            line.startswith('SMTP server is "') or
            line == "No SMTP server; email will not be functional" for line in self.log_lines()))
        if not ready:
            raise AssertionError(f"Tolvane did not start:\n{self.output()}{self.errors()}")

    def output(self) -> str:
        with open(os.path.join(self.folder, "stdout.txt"), "rb") as file:
            return file.read().decode("utf-8", "replace")

    def errors(self) -> str:
        with open(os.path.join(self.folder, "stderr_output.txt"), "rb") as file:
            return file.read().decode("utf-8", "replace")

    def log_lines(self) -> list[str]:
        """The log lines echoed so far, without their time stamps."""
        return [match.group(1) for match in map(self._LOG_LINE.match, self.output().splitlines())
                if match]

    def wait_for_line_start(self, prefix: str, timeout: float = 20.0) -> bool:
        return wait_until(lambda: any(line.startswith(prefix) for line in self.log_lines()),
                          timeout)

    def close(self) -> None:
        if self.process is not None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
            self.process = None
        shutil.rmtree(self.folder, ignore_errors=True)
