"""The module as `cmake --install` lays it out, loading the installed
library by its SONAME, as Debian's python3 does from python3-yarrowby."""

from __future__ import annotations

import os
import subprocess
import tempfile
import unittest

from stationtest import BINARY_DIR, PYTHON

CHECK = """
import yarrowby
print(yarrowby.__file__)
print(yarrowby.library_version())
print(yarrowby.op_name(70))
print(*sorted({line.split()[-1] for line in open('/proc/self/maps') if 'libyarrowby' in line}))
"""


class Installed(unittest.TestCase):
    def test_the_installed_module_loads_the_installed_library(self) -> None:
        with tempfile.TemporaryDirectory(prefix="tolvane_pyinstall_") as prefix:
            subprocess.run([os.environ["TOLVANE_TEST_CMAKE"], "--install", BINARY_DIR,
                            "--prefix", prefix], check=True, capture_output=True, timeout=120)
            modules = os.path.join(prefix, os.environ["TOLVANE_TEST_PYTHON_DIR"])
            libraries = os.path.join(prefix, os.environ["TOLVANE_TEST_LIBDIR"])
            self.assertTrue(os.path.isfile(os.path.join(modules, "yarrowby", "py.typed")))
            self.assertEqual([name for name in os.listdir(os.path.join(modules, "yarrowby"))
                              if not name.endswith(".py") and name != "py.typed"], [])
            environment = {key: value for key, value in os.environ.items()
                           if key not in ("YARROWBY_LIBRARY", "PYTHONPATH")}
            environment.update(PYTHONPATH=modules, LD_LIBRARY_PATH=libraries)
            run = subprocess.run([PYTHON, "-c", CHECK], env=environment, capture_output=True,
                                 text=True, timeout=60, cwd=prefix)
            self.assertEqual(run.returncode, 0, run.stderr)
            module, version, name, mapped = run.stdout.splitlines()
            self.assertEqual(module, os.path.join(modules, "yarrowby", "__init__.py"))
            self.assertEqual((version, name), ("1.0.0", "SendFile"))
            self.assertEqual(mapped, os.path.realpath(os.path.join(libraries, "libyarrowby.so.1")))

            environment["YARROWBY_LIBRARY"] = os.path.join(prefix, "nowhere", "libyarrowby.so.1")
            run = subprocess.run([PYTHON, "-c", "import yarrowby"], env=environment,
                                 capture_output=True, text=True, timeout=60, cwd=prefix)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("ImportError: yarrowby: cannot load the station library", run.stderr)


if __name__ == "__main__":
    unittest.main()
