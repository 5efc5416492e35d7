"""A Python coordinator against a real headless Tolvane."""

from __future__ import annotations

import os
import threading
import time

import yarrowby
from stationtest import NamespaceCase, Station


class TolvaneCase(NamespaceCase):
    """The coordinator's area, made from Python, and Tolvane serving it."""

    def setUp(self) -> None:
        super().setUp()
        self.drovan = yarrowby.Area.create(timeout=5)
        self.addCleanup(self.drovan.close)
        self.station = Station()
        self.addCleanup(self.station.close)
        self.station.start()

    def diagnosis(self) -> str:
        return self.station.output() + self.station.errors()


class Requests(TolvaneCase):
    def test_texts_in_pieces_and_answers_matched_by_serial(self) -> None:
        source = os.path.join(self.station.scratch, "out")
        target = os.path.join(self.station.scratch, "copies")
        os.mkdir(source)
        os.mkdir(target)
        with open(os.path.join(source, "frame1.fit"), "w") as file:
            file.write("frame one")
        request = self.drovan.send(yarrowby.TOLVANE, "CopyFile", [source, "frame?.fit", target],
                                   piece_size=7, ack=True, reply=True)
        answers = self.drovan.wait_answers(request.serial, timeout=30)
        assert answers.ack is not None and answers.reply is not None, self.diagnosis()
        self.assertEqual((answers.ack.serial, answers.ack.result, answers.ack.wants_reply),
                         (request.serial, 0, 1))
        self.assertEqual((answers.reply.serial, answers.reply.from_, answers.reply.result),
                         (request.serial, yarrowby.TOLVANE, 0))
        with open(os.path.join(target, "frame1.fit")) as file:
            self.assertEqual(file.read(), "frame one")
        self.assertTrue(self.station.wait_for_line_start(
            f"* Received message from Drovan: op=CopyFile  serial={request.serial}"))

        identify = self.drovan.call(yarrowby.TOLVANE, "Identify", timeout=30).reply
        assert identify is not None and self.station.process is not None
        self.assertEqual(identify.arg_count, 5)
        version, pid, _, nodes, mail_node = identify.arg_ints()
        self.assertEqual((version, pid, nodes, mail_node), (7, self.station.process.pid, 1, -1))

    def test_several_threads_send_at_once(self) -> None:
        threads, each = 6, 10
        answered: list[int] = []

        def send() -> None:
            for _ in range(each):
                request = self.drovan.send(yarrowby.TOLVANE, "NoOp", ack=True, reply=True)
                answers = self.drovan.wait_answers(request.serial, timeout=60)
                if answers.ack and answers.reply and answers.reply.serial == request.serial:
                    answered.append(request.serial)

        senders = [threading.Thread(target=send) for _ in range(threads)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        self.assertEqual(len(set(answered)), threads * each, self.diagnosis())
        self.assertEqual(self.drovan.depths(), (0,) * 5)


class TimeLimits(TolvaneCase):
    def test_a_mutex_held_by_a_stopped_process(self) -> None:
        holder = self.hold_the_mutex()
        started = time.monotonic()
        with self.assertRaises(yarrowby.Busy):
            self.drovan.send(yarrowby.TOLVANE, "NoOp", reply=True, timeout=0.5)
        self.assertQuick(started)
        # The holder dies; Tolvane and the coordinator take the mutex over.
        holder.kill()
        holder.wait()
        reply = self.drovan.call(yarrowby.TOLVANE, "NoOp", ack=True, timeout=30).reply
        assert reply is not None, self.diagnosis()
        self.assertEqual(reply.result, 0)

    def test_a_full_area(self) -> None:
        # Quimber's queue fills the area: nobody serves it.
        queued = 0
        with self.assertRaises(yarrowby.NoRoom):
            while queued <= 400:
                self.drovan.send(yarrowby.QUIMBER, "NoOp")
                queued += 1
        self.assertEqual(queued, 320)
        started = time.monotonic()
        with self.assertRaises(yarrowby.NoRoom):
            self.drovan.send(yarrowby.TOLVANE, "NoOp", reply=True, timeout=None)
        self.assertQuick(started)
        # Room made, Tolvane is served again.
        quimber = self.area(yarrowby.QUIMBER)
        for _ in range(10):
            quimber.take(timeout=0)
        reply = self.drovan.call(yarrowby.TOLVANE, "NoOp", timeout=30).reply
        assert reply is not None, self.diagnosis()
        self.assertEqual(reply.result, 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
