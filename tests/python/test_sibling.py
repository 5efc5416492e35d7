"""The Python sibling example (examples/python/sibling.py) serving the
requests that a coordinator written in C sends it."""

from __future__ import annotations

import os
import signal
import subprocess
import tempfile

import yarrowby
from stationtest import PYTHON, SOURCE_DIR, NamespaceCase, program, wait_until

SIBLING = os.path.join(SOURCE_DIR, "examples/python/sibling.py")


class SiblingExample(NamespaceCase):
    def start_sibling(self) -> tuple[subprocess.Popen[bytes], str]:
        """The example, its standard output and error in one file."""
        output = tempfile.NamedTemporaryFile(prefix="sibling_", suffix=".txt")
        self.addCleanup(output.close)
        sibling = subprocess.Popen([PYTHON, SIBLING], stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(lambda: sibling.poll() is None and (sibling.kill(), sibling.wait()))
        return sibling, output.name

    @staticmethod
    def read(path: str) -> str:
        with open(path) as file:
            return file.read()

    def test_serves_a_c_coordinator_and_ends_on_sigterm(self) -> None:
        drovan = yarrowby.Area.create()
        self.addCleanup(drovan.close)
        sibling, output = self.start_sibling()
        self.assertTrue(wait_until(lambda: "serving as Quimber\n" in self.read(output)),
                        self.read(output))
        self.assertEqual(drovan.header().attached[yarrowby.QUIMBER], 1)

        client = subprocess.run([program("quimber_client"), "/data/logs/night", "4"],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(client.returncode, 0, client.stdout + client.stderr + self.read(output))
        self.assertEqual(client.stdout, "identify: 3 4 1 0\n"
                                        "log folder: result=0\n"
                                        "threads: 40 of 40 answered\n")
        self.assertRegex(self.read(output),
                         r"LogDirChg from Drovan serial=\d+: /data/logs/night\n")

        sibling.send_signal(signal.SIGTERM)
        self.assertEqual(sibling.wait(timeout=20), 0, self.read(output))
        self.assertEqual(drovan.depths(), (0,) * 5)

    def test_without_an_area_it_says_so(self) -> None:
        sibling, output = self.start_sibling()
        self.assertEqual(sibling.wait(timeout=20), 1)
        self.assertEqual(self.read(output),
                         "sibling: attach: the message area does not exist (code 3)\n")


if __name__ == "__main__":
    import unittest
    unittest.main()
