"""The module's own parts, without an area: names and codes, the record,
texts and time limits."""

from __future__ import annotations

import ctypes
import math
import time
import unittest

import yarrowby
from yarrowby import _handle
from yarrowby._clib import lib


class NamesAndCodes(unittest.TestCase):
    def test_operation_names_and_codes(self) -> None:
        cases = [
            # name, process, code
            ("SendFile", None, 70),
            ("sendfile", None, 70),
            ("NoOp", None, 67),          # Tolvane's block first
            ("Position", None, 1),       # else the lowest code
            ("Identify", yarrowby.QUIMBER, 60),
            ("identify", yarrowby.SKARBO, 35),
            ("Identify", yarrowby.LENWICK, 3),
            ("Identify", yarrowby.TOLVANE, 68),
            ("LogDirChg", yarrowby.QUIMBER, 66),
        ]
        for name, process, code in cases:
            with self.subTest(name=name, process=process):
                self.assertEqual(yarrowby.op_code(name, process), code)
        for name, process in [("Nothing", None), ("SendFile", yarrowby.QUIMBER),
                              ("NoOp", yarrowby.DROVAN), ("NoOp", 9)]:
            with self.subTest(name=name, process=process), self.assertRaises(ValueError):
                yarrowby.op_code(name, process)
        self.assertEqual(yarrowby.op_name(63), "Quimber")
        self.assertEqual([yarrowby.op_name(op) for op in (82, -1)], ["?", "?"])

    def test_process_names(self) -> None:
        self.assertEqual([yarrowby.process_name(p) for p in range(7)],
                         ["Drovan", "Lenwick", "Skarbo", "Tolvane", "Quimber", "All", "None"])
        self.assertEqual(yarrowby.process_name(-2), "Unknown process -2")
        self.assertEqual(yarrowby.process_name(2**31 - 1), f"Unknown process {2**31 - 1}")

    def test_codes_texts_and_exceptions(self) -> None:
        for code in yarrowby.Code:
            with self.subTest(code=code):
                self.assertEqual(yarrowby.code_text(code), lib.yarrowby_code_text(code).decode())
                self.assertNotEqual(yarrowby.code_text(code), "unknown code")
        cases = [
            (yarrowby.Code.NO_MESSAGE, yarrowby.NoMessage, TimeoutError),
            (yarrowby.Code.BUSY, yarrowby.Busy, TimeoutError),
            (yarrowby.Code.NO_AREA, yarrowby.NoArea, yarrowby.YarrowbyError),
            (yarrowby.Code.INVALID, yarrowby.InvalidArgument, ValueError),
            (yarrowby.Code.TEXT_BROKEN, yarrowby.TextBroken, yarrowby.YarrowbyError),
            (yarrowby.Code.SYSTEM_ERROR, yarrowby.YarrowbyError, Exception),
        ]
        for code, kind, also in cases:
            with self.subTest(code=code):
                error = yarrowby.errors.error(code, "take")
                self.assertIs(type(error), kind)
                self.assertIsInstance(error, also)
                self.assertEqual(error.code, code)
                self.assertEqual(error.operation, "take")
                self.assertEqual(str(error), f"take: {error.text} (code {int(code)})")
        unknown = yarrowby.errors.error(99, "take")
        self.assertEqual((unknown.code, unknown.text), (99, "unknown code"))

    def test_build_stamp_and_version(self) -> None:
        self.assertEqual(yarrowby.build_stamp("Mon Dec 16 12:31:43 2013"), 448633903)
        self.assertEqual(yarrowby.build_stamp("no time"), 0)
        self.assertEqual(yarrowby.library_version(), yarrowby.__version__)


class Record(unittest.TestCase):
    def test_layout_is_the_areas(self) -> None:
        self.assertEqual(ctypes.sizeof(yarrowby.Message), 200)
        offsets = {"to": 8, "from_": 12, "serial": 16, "op": 20, "wants_ack": 24,
                   "wants_reply": 25, "result": 28, "reserved": 32, "arg_count": 36, "args": 40}
        for field, offset in offsets.items():
            with self.subTest(field=field):
                self.assertEqual(getattr(yarrowby.Message, field).offset, offset)
        self.assertEqual(ctypes.sizeof(yarrowby.Header), 68)
        self.assertEqual(yarrowby.Header.attached.offset, 60)
        self.assertEqual(yarrowby.Queued.message.offset, 8)

    def test_a_new_record_is_the_librarys(self) -> None:
        ours = yarrowby.Message(3, 0, 70)
        theirs = yarrowby.Message.from_buffer_copy(b"\x55" * 200)
        lib.yarrowby_message_init(ctypes.byref(theirs), 3, 0, 70)
        self.assertEqual(bytes(ours), bytes(theirs))
        self.assertEqual(yarrowby.Message().op, 2)
        flagged = yarrowby.Message(3, 0, 67, wants_ack=True, wants_reply=True, arg_count=2)
        self.assertEqual((flagged.wants_ack, flagged.wants_reply, flagged.arg_count), (1, 1, 2))
        self.assertTrue(flagged.is_acknowledgement)

    def test_arguments(self) -> None:
        message = yarrowby.Message()
        message.set_args([7, -1, 2**31 - 1])
        self.assertEqual(message.arg_count, 3)
        self.assertEqual(message.arg_ints(), [7, -1, 2**31 - 1])
        self.assertEqual(bytes(message.args[:8]), b"\x07\0\0\0\xff\xff\xff\xff")
        message.set_args(b"ab", arg_count=9)
        self.assertEqual((bytes(message.args[:4]), message.arg_count), (b"ab\0\0", 9))
        self.assertEqual(message.arg_int(39), 0)
        message.arg_count = 1000  # a count from another process is not trusted
        self.assertEqual(len(message.arg_ints()), 40)
        message.arg_count = -5
        self.assertEqual(message.arg_ints(), [])
        for bad in (b"x" * 161, list(range(41))):
            with self.subTest(size=len(bad)), self.assertRaises(ValueError):
                message.set_args(bad)
        with self.assertRaises(IndexError):
            message.arg_int(40)

    def test_piece_fields_and_copies(self) -> None:
        message = yarrowby.Message()
        message.args[0:4] = [0x85, 23, 0xFF, 0xFF]  # piece 5, the last, code 23, length 65535
        message.args[4:7] = list(b"abc")
        self.assertEqual((message.piece_number, message.is_last_piece, message.piece_code,
                          message.piece_length), (5, True, 23, 65535))
        self.assertEqual(len(message.piece_data), 156)  # never past the record
        copy = message.copy()
        copy.args[4] = ord("z")
        self.assertEqual(message.piece_data[:3], b"abc")


class Texts(unittest.TestCase):
    def test_encoding(self) -> None:
        cases = [
            ("/data/run1.fits", b"/data/run1.fits"),
            ("Messwert_\u00e4.fits", "Messwert_\u00e4.fits".encode()),
            ("bad_\udcff", b"bad_\xff"),  # a byte that is no UTF-8 survives
            (b"\xff\x00", b"\xff\x00"),
            (bytearray(b"ab"), b"ab"),
        ]
        for text, data in cases:
            with self.subTest(text=text):
                self.assertEqual(yarrowby.encode(text), data)
                if isinstance(text, str):
                    self.assertEqual(yarrowby.decode(data), text)

    def test_strings(self) -> None:
        self.assertEqual(yarrowby.join_strings(["/a", b"b", ""]), b"/a\0b\0\0")
        with self.assertRaises(ValueError):
            yarrowby.join_strings(["a\0b"])
        cases = [(b"", []), (b"a\0", [b"a"]), (b"a\0b", [b"a", b"b"]), (b"a\0\0", [b"a", b""])]
        for data, strings in cases:
            with self.subTest(data=data):
                self.assertEqual(yarrowby.split_strings(data), strings)
        self.assertEqual(yarrowby.message.text_bytes(("a", "b")), (b"a\0b\0", 2))
        self.assertEqual(yarrowby.message.text_bytes("a"), (b"a", None))


class TimeLimits(unittest.TestCase):
    def test_seconds_become_milliseconds(self) -> None:
        cases = [(None, -1), (0, 0), (0.0001, 1), (1.5, 1500), (2.0001, 2001), (1e12, 2**31 - 1)]
        for seconds, ms in cases:
            with self.subTest(seconds=seconds):
                self.assertEqual(_handle.milliseconds(seconds), ms)
        for bad in (-0.5, math.nan):
            with self.subTest(seconds=bad), self.assertRaises(ValueError):
                _handle.milliseconds(bad)
            with self.subTest(seconds=bad), self.assertRaises(ValueError):
                _handle.Wait(bad)

    @staticmethod
    def calls(timeout: float | None, code: int = 1, most: int = 10) -> list[int]:
        """The time limits of the calls of one wait whose every call gives
        `code` after waiting its whole limit, as the library's calls do."""
        wait = _handle.Wait(timeout)
        made = [wait.ms]
        time.sleep(wait.ms / 1000)
        while len(made) < most and wait.again(code):
            made.append(wait.ms)
            time.sleep(wait.ms / 1000)
        return made

    def test_long_waits_are_made_in_slices(self) -> None:
        self.assertEqual(_handle.Wait(None).ms, 250)
        self.assertEqual(self.calls(0.1), [100])
        self.assertEqual(self.calls(0), [0])
        self.assertEqual(self.calls(None, code=0), [250])  # a call that succeeds ends it
        started = time.monotonic()
        made = self.calls(0.6, code=2)  # BUSY, as a held mutex gives
        self.assertGreaterEqual(time.monotonic() - started, 0.6)
        self.assertEqual(made[:2], [250, 250])
        self.assertTrue(all(0 <= ms <= 250 for ms in made), made)
        self.assertLessEqual(sum(made), 610)

if __name__ == "__main__":
    unittest.main()
