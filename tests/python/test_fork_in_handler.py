"""Handlers, plain and coroutine, that fork: the child never acts for the
parent's server. Once the handler has returned or raised there, the child
ends as a Python program that reaches its end: it waits for its non-daemon
threads, runs its atexit callbacks and exits with SystemExit's code (0
otherwise), having written nothing of the reply anywhere; os._exit ends it as
ever. Meanwhile the parent's clients go on with every call.

Every case runs in a fresh interpreter; the child is waited for with a bound
and killed past it. Unlike the forks of test_fork, these run in the
sanitizer build too: the fork comes from a handler while every other thread
of the process waits (the client for its reply, the server's other threads
for work), so none holds the lock of AddressSanitizer's allocator, which
has no fork handling.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS, CALLS = 6, 100

PRELUDE = """
import asyncio, atexit, os, signal, socket, sys, threading, time, warnings
sys.path.insert(0, {here!r})
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process
import brovane
from server_harness import reap, wait_until
from wire import CALL, REPLY, T_I64, field, framed, free_port, i64, message, parse_message, recv_frame

parser = brovane.ThriftParser()
parser.parse("service S {{ i64 echo(1: i64 v) }}")
svc = parser.get_service("S")

CHILD_LIMIT = 20.0  # a child that has not ended by then is killed
CLIENTS, CALLS = {clients}, {calls}  # the parent's clients while the child lives, and the calls each makes
MARKS = {marks!r}


def mark(text):
    # A line in the marks file, from any thread of any process.
    with open(MARKS, "a") as f:
        f.write(text + "\\n")


def echo_call(conn, v):
    body = field(T_I64, 1, i64(v)) + b"\\x00"
    conn.sendall(framed(message("echo", CALL, v, body)))
    name, mtype, seqid, body = parse_message(recv_frame(conn))
    return int.from_bytes(body[3:11], "big", signed=True) if mtype == REPLY else "exception"


def clients(port, done):
    # CLIENTS connections making CALLS calls each, every step bounded; the
    # replies that came right go into `done`.
    def one(c):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5.0) as s:
                for i in range(CALLS):
                    v = 1000 * (c + 1) + i
                    if echo_call(s, v) != v:
                        return
                    done.append(v)
        except (OSError, AssertionError, TypeError):
            pass
    threads = [threading.Thread(target=one, args=(c,)) for c in range(CLIENTS)]
    for t in threads:
        t.start()
    return threads


def received(listener, n):
    # What the first n connections to `listener` carried until their end.
    # Called once the child has ended: the child's connections wait in the
    # backlog by then.
    got = b""
    listener.settimeout(0.5)
    for _ in range(n):
        try:
            conn, _ = listener.accept()
        except OSError:
            break
        with conn:
            conn.settimeout(2.0)
            try:
                while chunk := conn.recv(4096):
                    got += chunk
            except OSError:
                pass
    return got


kids = []
# The child's sockets of its own connect here: the lowest free descriptor
# numbers, among them any that the at-fork handler closed in the child.
own = socket.create_server(("127.0.0.1", 0))
OWN_PORT = own.getsockname()[1]
OWN_SOCKETS = 32  # more than a server of two workers has descriptors
"""

HANDLER = """
{kind}def echo_handler(v):
    if v != 1:
        return v
{before}
    pid = os.fork()
    if pid == 0:
{child}
    kids.append(pid)
    return v
"""

MAIN = """
server = brovane.ThriftServer(svc, workers=2)
server.set_parser(parser)
server.register_handler("echo", echo_handler)
port = free_port()
server.serve("127.0.0.1", port)
assert wait_until(server.is_running)
with socket.create_connection(("127.0.0.1", port), timeout=5.0) as s:
    print("reply", echo_call(s, 1), flush=True)
started = time.monotonic()
done = []
threads = clients(port, done)
code = reap(kids[0], CHILD_LIMIT)
took = time.monotonic() - started
for t in threads:
    t.join(60)
print("child", code, "quick" if took < {quick} else f"took {{took:.1f}} s", flush=True)
print("calls", len(done), flush=True)
print("own sockets", received(own, OWN_SOCKETS), flush=True)
server.stop()
"""

# How a handler gets to its fork: a plain function; a coroutine that forks
# in its first step (run eagerly as the call starts it); one that forks in a
# later step, run by the loop.
KINDS = {
    "plain": ("", ""),
    "coroutine": ("async ", ""),
    "coroutine, later step": ("async ", "await asyncio.sleep(0)"),
}

# What the handler does before it forks, what the child does once forked,
# the child's exit code, the marks it leaves and its lines on standard error.
CASES = [
    ("sys.exit(3)", "", "sys.exit(3)", 3, [], []),
    ("sys.exit(None)", "", "sys.exit(None)", 0, [], []),
    ("sys.exit(text)", "", "sys.exit('bye from the child')", 1, [], ["bye from the child"]),
    ("raises", "", "raise ValueError('not for the parent')", 0, [], []),
    ("returns with sockets of its own", "",
     "kept = [socket.create_connection(('127.0.0.1', OWN_PORT)) for _ in range(OWN_SOCKETS)]\nreturn v",
     0, [], []),
    # The forking thread is one that threading knows as a dummy (logging's
    # current_thread() makes one, and asyncio's on a loop thread): the
    # child's threads are still waited for, before its atexit callbacks.
    ("waits for its thread", "threading.current_thread()",
     "atexit.register(mark, 'atexit')\n"
     "threading.Thread(target=lambda: (time.sleep(0.5), mark('thread'))).start()\n"
     "return v",
     0, ["thread", "atexit"], []),
    ("runs atexit", "", "atexit.register(mark, 'atexit')\nreturn v", 0, ["atexit"], []),
    ("os._exit(5)", "", "atexit.register(mark, 'atexit')\nos._exit(5)", 5, [], []),
]

# A coroutine's step that awaits after the fork ends the child: the loop is
# the parent's, and the coroutine is not resumed in the child.
AWAITS_AFTER_FORK = ("awaits after the fork", "", "await asyncio.sleep(0)\nmark('resumed')\nsys.exit(4)", 0, [], [])


def indent(code, depth):
    return textwrap.indent(code, " " * depth)


def run_case(kind, before, child, quick):
    async_, first = KINDS[kind]
    before = "\n".join(step for step in (first, before) if step)
    with tempfile.TemporaryDirectory() as tmp:
        marks = os.path.join(tmp, "marks")
        code = (PRELUDE.format(here=HERE, marks=marks, clients=CLIENTS, calls=CALLS)
                + HANDLER.format(kind=async_, before=indent(before, 4), child=indent(child, 8))
                + MAIN.format(quick=quick))
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240, cwd=HERE,
                           env=dict(os.environ))
        lines = []
        if os.path.exists(marks):
            with open(marks) as f:
                lines = f.read().splitlines()
    return r, lines


def result_lines(text):
    return [line for line in text.splitlines() if " listening on " not in line and line != "shutdown requested"]


class ForkInHandlerTest(unittest.TestCase):
    def test_the_child_ends_as_a_program_and_the_parent_serves_on(self):
        for kind in KINDS:
            cases = CASES + ([AWAITS_AFTER_FORK] if kind != "plain" else [])
            for name, before, child, exit_code, marks, err in cases:
                with self.subTest(kind=kind, case=name):
                    # A child ends well within a second, one with a thread
                    # of its own half a second later: the bound allows for
                    # a loaded machine.
                    r, marked = run_case(kind, before, child, quick=5.0 + (0.5 if marks[:1] == ["thread"] else 0))
                    self.assertEqual(result_lines(r.stdout),
                                     ["reply 1", f"child {exit_code} quick", f"calls {CLIENTS * CALLS}", "own sockets b''"],
                                     r.stdout + r.stderr)
                    self.assertEqual(marked, marks)
                    self.assertEqual(r.stderr.splitlines(), err)
                    self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
