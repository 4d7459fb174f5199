"""Liveness of the server while plain handlers block: the calls of other
connections are served while handlers wait, whichever worker they are on.
Outcomes are counted, with wide bounds on every wait."""

import threading
import time
import unittest

from server_harness import Conn, ServerCase, parse
from wire import CALL, REPLY, T_I32, TIMEOUT, field, framed, i32, message

IDL = "service Svc { i32 add(1: i32 a, 2: i32 b) }"


def add_call(seqid, a, b):
    return framed(message("add", CALL, seqid, field(T_I32, 1, i32(a)) + field(T_I32, 2, i32(b)) + b"\x00"))


def add_reply(seqid, total):
    return message("add", REPLY, seqid, field(T_I32, 0, i32(total)) + b"\x00")


class Gate:
    """Where handlers called with a == 0 wait (without the interpreter lock)
    until opened; counts those inside."""

    def __init__(self):
        self.opened = threading.Event()
        self.cond = threading.Condition()
        self.inside = 0

    def add(self, a, b):
        if a == 0:
            with self.cond:
                self.inside += 1
                self.cond.notify_all()
            self.opened.wait(TIMEOUT * 3)
        return a + b

    def wait_inside(self, n):
        with self.cond:
            return self.cond.wait_for(lambda: self.inside >= n, TIMEOUT)


class LivenessTest(ServerCase):
    def serve_gate(self, workers):
        gate = Gate()
        port = self.start(parse(IDL), "Svc", {"add": gate.add}, workers=workers)
        return gate, port

    def test_while_k_handlers_block_every_other_connection_is_served(self):
        # Calls go on as long as some worker is free: K of N inside handlers
        # that block, for every K below N.
        for workers, blocked in [(2, 1), (3, 1), (3, 2), (4, 3), (8, 7)]:
            with self.subTest(workers=workers, blocked=blocked):
                gate, port = self.serve_gate(workers)
                others = [Conn(port) for _ in range(6)]
                waiting = [Conn(port) for _ in range(blocked)]
                try:
                    # Every connection is in the server's hands before any
                    # handler blocks.
                    for c in others + waiting:
                        c.send(add_call(1, 40, 2))
                        self.assertEqual(c.recv_frame(), add_reply(1, 42))
                    for c in waiting:
                        c.send(add_call(2, 0, 7))
                    self.assertTrue(gate.wait_inside(blocked))
                    answered = 0
                    for seqid in range(3, 23):
                        for k, c in enumerate(others, 1):
                            c.send(add_call(seqid, k, seqid))
                        for k, c in enumerate(others, 1):
                            self.assertEqual(c.recv_frame(), add_reply(seqid, k + seqid))
                            answered += 1
                    self.assertEqual(answered, 120)
                    self.assertFalse(gate.opened.is_set())
                    gate.opened.set()
                    for c in waiting:
                        self.assertEqual(c.recv_frame(), add_reply(2, 7))
                finally:
                    gate.opened.set()
                    for c in others + waiting:
                        c.close()

    def test_a_handler_that_blocks_right_after_the_server_went_idle_holds_up_no_other_call(self):
        # Every thread asleep; one call wakes the server and blocks, and the
        # calls of other connections come right behind it, on whatever
        # worker. Each round counts the calls answered while it still waits.
        for workers in (2, 3):
            with self.subTest(workers=workers):
                gate, port = self.serve_gate(workers)
                conns = [Conn(port) for _ in range(2 * workers)]
                try:
                    for c in conns:
                        c.send(add_call(1, 40, 2))
                        self.assertEqual(c.recv_frame(), add_reply(1, 42))
                    for rnd in range(10):
                        gate.opened.clear()
                        time.sleep(0.05)  # the workers go back to sleep
                        blocker = conns[rnd % len(conns)]
                        rest = [c for c in conns if c is not blocker]
                        blocker.send(add_call(2, 0, rnd))
                        for k, c in enumerate(rest):
                            c.send(add_call(3, 1, k))
                        answered = sum(c.recv_frame() == add_reply(3, 1 + k) for k, c in enumerate(rest))
                        self.assertEqual(answered, len(rest), f"round {rnd}")
                        self.assertFalse(gate.opened.is_set())
                        gate.opened.set()
                        self.assertEqual(blocker.recv_frame(), add_reply(2, rnd))
                finally:
                    gate.opened.set()
                    for c in conns:
                        c.close()

    def test_a_connection_that_comes_while_the_only_worker_blocks_is_served(self):
        # One worker, inside a handler that blocks for its only connection:
        # the worker's io_context is handed to another thread for a new
        # connection, whose calls run while the first still waits.
        gate, port = self.serve_gate(1)
        first = Conn(port)
        try:
            first.send(add_call(1, 0, 5))
            self.assertTrue(gate.wait_inside(1))
            late = Conn(port)
            for seqid in range(1, 11):
                late.send(add_call(seqid, 2, seqid))
                self.assertEqual(late.recv_frame(), add_reply(seqid, 2 + seqid))
            self.assertFalse(gate.opened.is_set())
            gate.opened.set()
            self.assertEqual(first.recv_frame(), add_reply(1, 5))
            late.close()
        finally:
            gate.opened.set()
            first.close()


if __name__ == "__main__":
    unittest.main()
