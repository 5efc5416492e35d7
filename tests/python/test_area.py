"""The module against real areas, without Tolvane: what a sibling or a
coordinator written in Python sees."""

from __future__ import annotations

import os
import signal
import threading
import time

import yarrowby
from stationtest import NamespaceCase, wait_until

TEXT = "/data/out\0run1.fits\0archive\0/incoming\0run1.fits\0"


class AreaCase(NamespaceCase):
    """An area made by the coordinator, and Tolvane's side of it."""

    def setUp(self) -> None:
        super().setUp()
        self.drovan = yarrowby.Area.create(timeout=5)
        self.addCleanup(self.drovan.close)
        self.tolvane = self.area(yarrowby.TOLVANE)


class Lifecycle(NamespaceCase):
    def test_create_attach_close_and_remove(self) -> None:
        with yarrowby.Area.create(1) as drovan:
            self.assertEqual((drovan.identity, drovan.size), (yarrowby.DROVAN, 65536))
            with self.assertRaises(yarrowby.AreaExists):
                yarrowby.Area.create()
            with yarrowby.Area.attach(yarrowby.QUIMBER) as quimber:
                self.assertEqual(drovan.header().attached[yarrowby.QUIMBER], 1)
            self.assertTrue(quimber.closed)
            quimber.close()  # twice does nothing
            with self.assertRaisesRegex(ValueError, "closed message area"):
                quimber.depths()
        self.assertTrue(drovan.closed)
        self.assertTrue(yarrowby.remove())
        self.assertFalse(yarrowby.remove())
        self.assertEqual(self.objects(), [])

    def test_a_missing_area(self) -> None:
        started = time.monotonic()
        with self.assertRaises(yarrowby.NoArea) as raised:
            yarrowby.Area.attach(yarrowby.TOLVANE, timeout=None)
        self.assertQuick(started)
        self.assertEqual(raised.exception.code, yarrowby.Code.NO_AREA)
        self.assertEqual(self.objects(), [])  # a failed attach leaves nothing behind

    def test_namespaces_and_bad_arguments(self) -> None:
        other = self.prefix + "other_"
        with yarrowby.Area.create(namespace=other, remove_on_close=True):
            with self.assertRaises(yarrowby.NoArea):
                yarrowby.Area.attach(yarrowby.TOLVANE)
            yarrowby.Area.attach(yarrowby.TOLVANE, namespace=other).close()
        self.assertEqual(self.objects(), [])  # removed on close
        with self.assertRaises(yarrowby.InvalidArgument):
            yarrowby.Area.attach(yarrowby.TOLVANE, namespace="a/b")
        with self.assertRaises(yarrowby.YarrowbyError) as raised:
            yarrowby.Area.attach(5)
        self.assertEqual(raised.exception.code, yarrowby.Code.BAD_PROCESS)


class RequestsAndAnswers(AreaCase):
    def test_taken_with_filters_and_answered_by_serial(self) -> None:
        lenwick = self.area(yarrowby.LENWICK)
        lenwick.send(yarrowby.TOLVANE, "NoOp")
        request = self.drovan.send(yarrowby.TOLVANE, "SendFile", ack=True, reply=True)
        self.assertEqual(request.serial, 112)
        self.assertEqual(self.drovan.depths(), (0, 0, 0, 2, 0))
        cases = [
            ("another operation", dict(sender=yarrowby.DROVAN, ops=[71, "CompressFile"]), None),
            ("another serial", dict(serial=999), None),
            ("from Drovan", dict(sender=yarrowby.DROVAN, ops=["FetchFile", 70]), 112),
        ]
        for what, filters, serial in cases:
            with self.subTest(what):
                if serial is None:
                    with self.assertRaises(yarrowby.NoMessage):
                        self.tolvane.take(timeout=0, **filters)  # type: ignore[arg-type]
                else:
                    taken = self.tolvane.take(timeout=0, **filters)  # type: ignore[arg-type]
                    self.assertEqual(taken.serial, serial)
        self.assertEqual(self.drovan.depths()[yarrowby.TOLVANE], 1)  # Lenwick's stays

        self.tolvane.acknowledge(taken)
        self.tolvane.reply(taken, -4, args=[7, 8])
        answers = self.drovan.wait_answers(112, timeout=2)
        assert answers.ack is not None and answers.reply is not None
        self.assertEqual((answers.ack.from_, answers.ack.wants_ack, answers.ack.result),
                         (yarrowby.TOLVANE, 1, 0))
        self.assertEqual((answers.reply.result, answers.reply.is_acknowledgement),
                         (-4, False))
        self.assertEqual(answers.reply.arg_ints(), [7, 8])
        self.assertEqual(taken.arg_count, 0)  # the request itself is left as it was
        with self.assertRaises(yarrowby.NoMessage) as raised:
            self.drovan.wait_answers(112, yarrowby.REPLY, timeout=0.1)
        self.assertEqual(raised.exception.answers, yarrowby.Answers())

    def test_an_answer_that_does_not_come(self) -> None:
        request = self.drovan.send(yarrowby.TOLVANE, "NoOp", ack=True, reply=True)
        self.tolvane.acknowledge(self.tolvane.take(timeout=0))
        started = time.monotonic()
        with self.assertRaises(yarrowby.NoMessage) as raised:
            self.drovan.wait_answers(request.serial, timeout=0.6)  # longer than a slice
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, 0.6)
        self.assertQuick(started)
        answers = raised.exception.answers
        assert answers is not None and answers.ack is not None
        self.assertEqual((answers.ack.serial, answers.reply), (request.serial, None))

    def test_a_call_and_refused_records(self) -> None:
        def serve() -> None:
            request = self.tolvane.take(timeout=10)
            self.tolvane.acknowledge(request)
            self.tolvane.reply(request, request.serial, args=[5] * 5)

        server = threading.Thread(target=serve)
        server.start()
        answers = self.drovan.call(yarrowby.TOLVANE, "Identify", ack=True, timeout=10)
        server.join()
        assert answers.ack is not None and answers.reply is not None
        self.assertEqual(answers.reply.result, answers.ack.serial)
        self.assertEqual(answers.reply.arg_ints(), [5] * 5)
        with self.assertRaises(yarrowby.YarrowbyError) as raised:
            self.tolvane.send(yarrowby.TOLVANE, 67)
        self.assertEqual(raised.exception.code, yarrowby.Code.SAME_PROCESS)
        refused = [
            lambda: self.drovan.send(yarrowby.TOLVANE, 67, "text", args=[1]),
            lambda: self.drovan.call(yarrowby.TOLVANE, 67, timeout=-1),
            lambda: self.drovan.send(yarrowby.TOLVANE, 67, timeout=float("nan")),
            lambda: self.drovan.send(yarrowby.TOLVANE, 70, ["a\0b"]),
        ]
        for call in refused:
            with self.subTest(call=call), self.assertRaises(ValueError):
                call()
        self.assertEqual(self.drovan.depths(), (0,) * 5)  # nothing of them was queued


class Texts(AreaCase):
    def test_texts_of_several_pieces(self) -> None:
        strings = TEXT.split("\0")[:-1]
        cases = [
            # text, piece size, piece code, what arrives
            (TEXT.encode(), 5, 23, TEXT.encode()),
            (strings, None, 0, TEXT.encode()),       # whole pieces of 156
            ("caf\u00e9\0", 1, 0, b"caf\xc3\xa9\0"),  # a str as UTF-8
            (b"", None, 0, b""),                     # one empty piece
            (b"x" * 1000, 156, 0, b"x" * 1000),
        ]
        for text, piece_size, piece_code, data in cases:
            with self.subTest(text=text[:20], piece_size=piece_size):
                request = self.drovan.send(yarrowby.TOLVANE, "SendFile", text, arg_count=5,
                                           piece_size=piece_size, piece_code=piece_code)
                first = self.tolvane.take(sender=yarrowby.DROVAN, timeout=0)
                received = self.tolvane.receive_text(first, timeout=1)
                self.assertEqual(received, yarrowby.ReceivedText(data, 5, piece_code))
                self.assertEqual(first.serial, request.serial)
        self.assertEqual(self.tolvane.depths(), (0,) * 5)
        self.assertEqual(yarrowby.ReceivedText(TEXT.encode(), 5, 0).strings(), strings)

    def test_a_text_beyond_its_limit_is_dropped_whole(self) -> None:
        self.drovan.send(yarrowby.TOLVANE, "SendFile", TEXT, piece_size=5)
        first = self.tolvane.take(timeout=0)
        with self.assertRaises(yarrowby.TextTooLong) as raised:
            self.tolvane.receive_text(first, timeout=1, limit=20)
        self.assertEqual(raised.exception.received,
                         yarrowby.ReceivedText(TEXT.encode()[:20], 0, 0))
        self.assertEqual(self.drovan.depths()[yarrowby.TOLVANE], 0)

    def test_a_last_piece_that_never_comes(self) -> None:
        lone = yarrowby.Message(yarrowby.TOLVANE, yarrowby.DROVAN, 70)
        lone.serial = 5000
        lone.args[0:4] = [0, 0, 3, 0]  # piece 0 of 3 bytes, not the last
        lone.args[4:7] = list(b"abc")
        self.drovan.queue(lone)
        first = self.tolvane.take(serial=5000, timeout=0)
        started = time.monotonic()
        with self.assertRaises(yarrowby.NoMessage) as raised:
            self.tolvane.receive_text(first, timeout=0.3)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(raised.exception.received, yarrowby.ReceivedText(b"abc", 0, 0))
        self.assertEqual(first.serial, 5000)


class TimeLimits(AreaCase):
    def test_a_mutex_held_by_a_stopped_process(self) -> None:
        holder = self.hold_the_mutex()
        request = yarrowby.Message(yarrowby.TOLVANE, yarrowby.DROVAN, 67)
        calls = {
            "send": lambda: self.drovan.send(yarrowby.TOLVANE, 67, timeout=0.3),
            "send a text": lambda: self.drovan.send(yarrowby.TOLVANE, 70, "ab", piece_size=1,
                                                    timeout=0.3),
            "take": lambda: self.tolvane.take(timeout=0.3),
            "take over several slices": lambda: self.tolvane.take(timeout=0.6),
            "wait_answers": lambda: self.drovan.wait_answers(111, timeout=0.3),
            "acknowledge": lambda: self.tolvane.acknowledge(request, timeout=0.3),
            "sweep": lambda: self.drovan.sweep(timeout=0.3),
            "depths": lambda: self.drovan.depths(timeout=0.3),
            "header": lambda: self.drovan.header(timeout=0.3),
            "list_queue": lambda: self.drovan.list_queue(3, timeout=0.3),
            "attach": lambda: yarrowby.Area.attach(yarrowby.SKARBO, timeout=0.3),
        }
        for what, call in calls.items():
            with self.subTest(what):
                started = time.monotonic()
                with self.assertRaises(yarrowby.Busy) as raised:
                    call()
                self.assertQuick(started)
                self.assertIsInstance(raised.exception, TimeoutError)
        # Once the holder is gone its mutex is taken over.
        holder.kill()
        holder.wait()
        self.drovan.send(yarrowby.TOLVANE, 67, timeout=5)
        self.assertEqual(self.tolvane.take(timeout=5).op, 67)

    def test_a_full_area(self) -> None:
        queued = 0
        with self.assertRaises(yarrowby.NoRoom):
            while queued <= 400:
                self.drovan.send(yarrowby.TOLVANE, 67)
                queued += 1
        self.assertEqual(queued, 320)
        with self.assertRaises(yarrowby.NoRoom) as raised:
            self.drovan.send(yarrowby.TOLVANE, 70, "abc", piece_size=1)
        assert raised.exception.message is not None
        self.assertEqual(raised.exception.message.serial, 0)  # nothing of it was queued
        entries = self.drovan.list_queue(yarrowby.TOLVANE)
        self.assertEqual(len(entries), 320)
        self.assertEqual((entries[3].message.serial, entries[3].offset), (114, 3 * 204))

    def test_a_wait_without_limit_lets_signals_through(self) -> None:
        # Ctrl-C reaches a sibling waiting for its next request.
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        started = time.monotonic()
        with self.assertRaises(KeyboardInterrupt):
            timer.start()
            self.tolvane.take()
        timer.join()
        self.assertQuick(started, 5)
        self.assertFalse(self.tolvane.wait(timeout=0))


class Threads(AreaCase):
    def test_several_threads_send_and_wait_at_once(self) -> None:
        threads, each = 8, 25
        serving = threading.Event()
        serving.set()

        def serve() -> None:
            while serving.is_set():
                try:
                    request = self.tolvane.take(sender=yarrowby.DROVAN, timeout=0.1)
                except yarrowby.NoMessage:
                    continue
                self.tolvane.acknowledge(request)
                self.tolvane.reply(request, request.serial)

        matched = []

        def send() -> None:
            for _ in range(each):
                request = self.drovan.send(yarrowby.TOLVANE, 67, ack=True, reply=True)
                answers = self.drovan.wait_answers(request.serial, timeout=20)
                assert answers.ack is not None and answers.reply is not None
                if answers.ack.serial == answers.reply.result == request.serial:
                    matched.append(request.serial)

        server = threading.Thread(target=serve)
        server.start()
        senders = [threading.Thread(target=send) for _ in range(threads)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        serving.clear()
        server.join()
        self.assertEqual(sorted(matched), list(range(111, 111 + threads * each)))
        self.assertEqual(self.drovan.depths(), (0,) * 5)

    def test_closing_while_another_thread_waits(self) -> None:
        outcome: list[BaseException] = []

        def wait() -> None:
            try:
                self.tolvane.take(timeout=1)
            except BaseException as error:  # noqa: B902 - handed to the test
                outcome.append(error)

        waiter = threading.Thread(target=wait)
        waiter.start()
        self.assertTrue(wait_until(lambda: self.tolvane._handle._calls == 1))
        self.tolvane.close()  # the waiting call keeps its handle until it ends
        waiter.join()
        self.assertEqual([type(error) for error in outcome], [yarrowby.NoMessage])
        with self.assertRaises(ValueError):
            self.tolvane.take(timeout=0)


class Looking(AreaCase):
    def test_header_lists_sweep_and_window(self) -> None:
        header = self.drovan.header()
        self.assertEqual((header.next_message_serial, header.start_msgs, header.max_msg),
                         (111, 68, 65468))
        self.assertEqual(header.queue(yarrowby.TOLVANE), (-1, -1))
        request = self.drovan.send(yarrowby.TOLVANE, 67, ack=True)
        self.assertEqual(self.drovan.header().queue(yarrowby.TOLVANE), (0, 0))
        self.tolvane.acknowledge(self.tolvane.take(timeout=0))
        # The answer of a live requester is not swept.
        self.assertEqual(self.drovan.sweep(), 0)
        [entry] = self.drovan.list_queue(yarrowby.DROVAN)
        self.assertEqual((entry.message.serial, entry.link), (request.serial, -1))

        with yarrowby.Window.open(os.getpid()) as window:
            self.drovan.set_coordinator_window(os.getpid())
            self.tolvane.send(yarrowby.DROVAN, 3)
            self.assertEqual(window.receive(timeout=5),
                             (yarrowby.WINDOW_MESSAGE, yarrowby.TOLVANE, 0))
            with self.assertRaises(yarrowby.NoMessage):
                window.receive(timeout=0)
        self.assertTrue(window.closed)


if __name__ == "__main__":
    import unittest
    unittest.main()
