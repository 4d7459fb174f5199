"""What a program prints as it ends, or as a call of it is cut short: only
what it asked for. Nothing about the server's threads that the interpreter's
exit overtakes, a Ctrl+C during a call that then fails is the program's
KeyboardInterrupt, and coroutine calls that stop() drops leave no asyncio
report behind.

Every case runs in a fresh interpreter, and every wait is bounded.
"""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
import unittest

from test_exit import HERE, PRELUDE, run, without_listening_lines
from wire import REPLY, TIMEOUT, framed, message, parse_message, recv_frame


def sigint_pending(pid):
    """Whether a SIGINT sent to process `pid` is still waiting for delivery."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
    return False


def wait_for(pred, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.01)


# A call to a peer that the test plays: it waits in the call until the test
# answers or closes the connection.
CALLER = """
c = brovane.ThriftClient(svc, "127.0.0.1", int(sys.argv[1]))
c.set_parser(parser)
c.open()
print("calling", flush=True)
c.call("nap", s=1.0)
print("returned", flush=True)
"""
CALL_LINE = '  File "<string>", line {}, in <module>'.format(
    len((PRELUDE.format(here=HERE) + CALLER).splitlines()) - 1)

# A coroutine handler that waits far longer than the program runs, called
# from a thread; stop() drops the call. The loop threads are gone and the
# dropped task collected before the program ends.
STOP_DROPS = """
import asyncio, gc
from server_harness import runtime_gone
started = threading.Event()

async def slow_nap(s):
    started.set()
    await asyncio.sleep(s)

server, port = serve(workers={workers}, nap=slow_nap)
outcome = []

def call():
    try:
        client(port).call("nap", s=60.0)
        outcome.append("returned")
    except OSError as e:
        outcome.append(str(e))

caller = in_background(call)
assert started.wait(20)
server.stop()
caller.join(20)
assert wait_until(runtime_gone)
gc.collect()
print(outcome, flush=True)
"""


class ExitNoiseTest(unittest.TestCase):
    def test_a_program_that_ends_right_after_serve_prints_nothing(self):
        # The runtime's threads start their asyncio loops while the
        # interpreter is already finalizing: they find it closed, and say
        # nothing about it. The program ends as soon as serve() returns, or
        # once the server runs; a few runs each, for the start to overlap
        # the exit.
        for workers in (1, 2):
            for wait in (False, True):
                for attempt in range(5):
                    with self.subTest(workers=workers, wait=wait, attempt=attempt):
                        r, _ = run(f"""
                            server = brovane.ThriftServer(svc, workers={workers})
                            server.serve("127.0.0.1", free_port())
                            if {wait}:
                                assert wait_until(server.is_running)
                        """)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(r.stderr, "")

    def test_ctrl_c_during_a_call_reaches_the_program(self):
        # The SIGINT comes while the call waits for its reply; then the peer
        # replies, or it dies without a reply. Either way the call ends in
        # the program's KeyboardInterrupt, with an ordinary traceback; the
        # failed read may stay as its context.
        for peer in ("replies", "dies"):
            with self.subTest(peer=peer):
                r = self.interrupt_a_call(peer)
                self.assertEqual(r.returncode, -signal.SIGINT, r.stderr)
                self.assertEqual(r.stdout, "calling\n")
                lines = r.stderr.splitlines()
                # The last traceback leads to the call, in the program's own
                # code (3.13 shows that line's source too).
                self.assertEqual(lines[-1], "KeyboardInterrupt", r.stderr)
                self.assertIn("Traceback (most recent call last):", lines, r.stderr)
                last = len(lines) - 1 - lines[::-1].index("Traceback (most recent call last):")
                self.assertEqual(lines[last + 1], CALL_LINE, r.stderr)
                self.assertNotIn("object repr", r.stderr)
                self.assertNotIn("lost sys.stderr", r.stderr)
                self.assertNotIn("Fatal", r.stderr)
                if peer == "dies":
                    other = [line for line in lines if line.startswith("OSError")]
                    self.assertEqual(other, ["OSError: IO error: failed to fill whole buffer"], r.stderr)

    def interrupt_a_call(self, peer):
        with socket.create_server(("127.0.0.1", 0)) as listener:
            listener.settimeout(TIMEOUT)
            code = PRELUDE.format(here=HERE) + textwrap.dedent(CALLER)
            proc = subprocess.Popen([sys.executable, "-c", code, str(listener.getsockname()[1])],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE,
                                    env=dict(os.environ))
            try:
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(TIMEOUT)
                    request = recv_frame(conn)  # the call now waits for its reply
                    self.assertIsNotNone(request)
                    proc.send_signal(signal.SIGINT)
                    wait_for(lambda: not sigint_pending(proc.pid))
                    if peer == "replies":
                        _, _, seqid, _ = parse_message(request)
                        conn.sendall(framed(message("nap", REPLY, seqid)))
                out, err = proc.communicate(timeout=60)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def test_stop_drops_coroutine_calls_quietly(self):
        # The caller learns of the dropped call from its connection; asyncio
        # reports nothing about the task that never finished.
        for workers in (1, 2):
            with self.subTest(workers=workers):
                r, _ = run(STOP_DROPS.format(workers=workers))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(without_listening_lines(r.stdout),
                                 "shutdown requested\n['IO error: failed to fill whole buffer']\n")
                self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main()
