"""A client that a forked child inherits, and a client that a finalizer uses
at exit while another thread is inside a call on it.

The child's copy of a client belongs to the parent: letting it go closes the
child's descriptor and leaves the parent's connection working, and it never
waits on the parent's state (a lock that a thread of the parent held at the
fork). There it acts as a client that is not open, and open() connects
afresh. At exit no wait of the client lasts for ever: a finalizer that meets a
connection held by a call that will never end, or a peer that will never
reply, gets its answer and the program ends with its own status.

Every scenario runs in a fresh interpreter; each child is waited for with a
bound and killed past it.
"""

import os
import subprocess
import sys
import textwrap
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
# AddressSanitizer's allocator has no fork handling: a child forked while
# another thread allocates inherits its lock held and hangs at its first
# free.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = """
import multiprocessing, os, signal, socket, sys, threading, time, warnings
sys.path.insert(0, {here!r})
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process
import brovane
from server_harness import reap, wait_until
from wire import free_port

parser = brovane.ThriftParser()
parser.parse("service S {{ i64 echo(1: i64 v), void nap(1: double s) }}")
svc = parser.get_service("S")
NOT_OPEN = "OSError: ThriftClient is not open; call client.open() first"

# How long a child may take for everything it does; a child that hangs is
# killed past it.
CHILD_LIMIT = 20.0

# The handlers and the busy thread below hold no reference to __main__'s
# names: a server's handler, or a frame that finalization stops for good,
# would keep them, and so the objects that the program leaves to its
# finalizers, alive for ever.
napping = threading.Event()
nap = eval("lambda s: (napping.set(), sleep(s)) and None", {{"napping": napping, "sleep": time.sleep}})
echo = eval("lambda v: v", {{}})


def serve():
    server = brovane.ThriftServer(svc, workers=2)
    server.register_handler("echo", echo)
    server.register_handler("nap", nap)
    port = free_port()
    server.serve("127.0.0.1", port)
    assert wait_until(server.is_running)
    return server, port


def client(port):
    c = brovane.ThriftClient(svc, "127.0.0.1", port)
    c.open()
    return c


def busy(c):
    # A thread inside a long call on `c`, holding its connection until the
    # reply comes: the handler has started.
    threading.Thread(target=c.call, args=("nap",), kwargs={{"s": 30.0}}, daemon=True).start()
    assert napping.wait(CHILD_LIMIT)


def outcome(f):
    # repr of what f() returns, or the exception's type and text.
    try:
        return repr(f())
    except Exception as e:
        return f"{{type(e).__name__}}: {{e}}"


def in_child(how, body, end=None):
    # Runs body() in a child forked by `how` ("os.fork" or "multiprocessing")
    # and ends it by end(), os._exit(0) when not given; what body returns
    # comes back through a pipe. Returns (exit code or "hung", result text).
    r, w = os.pipe()

    def child():
        os.close(r)
        os.write(w, outcome(body).encode() + b"\\n")
        os.close(w)
        (end or (lambda: os._exit(0)))()

    if how == "os.fork":
        pid = os.fork()
        if pid == 0:
            child()
    else:
        p = multiprocessing.get_context("fork").Process(target=child)
        p.start()
        pid = p.pid
    os.close(w)
    try:
        code = reap(pid, CHILD_LIMIT)
        os.set_blocking(r, False)
        try:
            text = os.read(r, 4096)
        except BlockingIOError:
            text = b""
    finally:
        os.close(r)
    return code, text.decode().strip()
"""


def run(body, timeout=90):
    # The program's result and how long it took; one still running after
    # `timeout` is killed, and its exit status is "hung".
    code = PRELUDE.format(here=HERE) + textwrap.dedent(body)
    started = time.monotonic()
    try:
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, cwd=HERE,
                           env=dict(os.environ))
    except subprocess.TimeoutExpired as e:
        text = [(out or b"").decode(errors="replace") if isinstance(out, bytes) else out or ""
                for out in (e.stdout, e.stderr)]
        r = subprocess.CompletedProcess(e.cmd, "hung", *text)
    return r, time.monotonic() - started


def result_lines(text):
    return [line for line in text.splitlines() if " listening on " not in line and line != "shutdown requested"]


def run_all(bodies):
    # A few programs at a time: each keeps a thread or two busy.
    with ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(run, bodies))


# How a child lets go of the client it inherited: (case, step, how the child
# ends). The last ends the child's interpreter, which drops the client; a
# multiprocessing child ends with os._exit whatever its target does.
LET_GO = [
    ("close", "c.close()", None),
    ("del", "globals().pop('c') and None", None),
    ("with block", "c.__exit__(None, None, None)", None),
    ("open of its own", "(c.open(), c.call('echo', v=4))[1]", None),
    ("interpreter exit", "None", "sys.exit"),
]


@unittest.skipIf(SANITIZED, "AddressSanitizer's allocator does not survive fork() in a threaded process")
class ChildLetsGoTest(unittest.TestCase):
    def test_the_parents_connection_outlives_the_childs_copy(self):
        cases = [(name, how, step, end) for name, step, end in LET_GO for how in ("os.fork", "multiprocessing")
                 if end is None or how == "os.fork"]
        results = run_all([f"""
            server, port = serve()
            c = client(port)
            assert c.call("echo", v=1) == 1
            print(*in_child({how!r}, lambda: {step}, {end}), flush=True)
            print("parent", outcome(lambda: c.call("echo", v=3)), c.is_open(), flush=True)
            server.stop()
        """ for _, how, step, end in cases])
        for (name, how, _, end), (r, _) in zip(cases, results):
            with self.subTest(name, how=how):
                self.assertEqual(r.returncode, 0, r.stderr)
                child = "0 " + ("4" if name == "open of its own" else "None")
                self.assertEqual(result_lines(r.stdout), [child, "parent 3 True"], r.stdout + r.stderr)


# What a child does with the client it inherited: (operation, its outcome in
# the child). The parent's copy is open, and idle or inside a call at the
# fork; the child's is not open either way, and open() gives it a connection
# of its own.
IN_CHILD = [
    ("call", "c.call('echo', v=2)", "NOT_OPEN"),
    ("is_open", "c.is_open()", "'False'"),
    ("close", "(c.close(), c.is_open())", "'(None, False)'"),
    ("open, then call", "(c.open(), c.call('echo', v=2), c.is_open())", "'(None, 2, True)'"),
]


@unittest.skipIf(SANITIZED, "AddressSanitizer's allocator does not survive fork() in a threaded process")
class InheritedClientTest(unittest.TestCase):
    def test_an_inherited_client_acts_as_not_open_and_never_waits_for_the_parent(self):
        cases = [(name, step, expected, parent_busy) for name, step, expected in IN_CHILD
                 for parent_busy in (False, True)]
        results = run_all([f"""
            server, port = serve()
            c = client(port)
            if {parent_busy}:
                busy(c)

            def body():
                started = time.monotonic()
                result = outcome(lambda: {step})
                return result == {expected} or result, time.monotonic() - started < 5.0

            print(*in_child("os.fork", body), flush=True)
            if not {parent_busy}:
                print("parent", outcome(lambda: c.call("echo", v=3)), flush=True)
            server.stop()
        """ for _, step, expected, parent_busy in cases])
        for (name, _, _, parent_busy), (r, _) in zip(cases, results):
            with self.subTest(name, parent_busy=parent_busy):
                self.assertEqual(r.returncode, 0, r.stderr)
                expected = ["0 (True, True)"] + ([] if parent_busy else ["parent 3"])
                self.assertEqual(result_lines(r.stdout), expected, r.stdout + r.stderr)

    def test_a_fork_inside_a_calls_arguments(self):
        # The child comes back into the call that forked (an argument's
        # __index__ forks): the call goes on in the parent alone.
        r, _ = run("""
            server, port = serve()
            c = client(port)

            class Forking:
                def __index__(self):
                    self.pid = os.fork()
                    return 7

            v = Forking()
            result = outcome(lambda: c.call("echo", v=v))
            if v.pid == 0:
                os.write(1, f"child {result == NOT_OPEN} {c.is_open()}\\n".encode())
                os._exit(0)
            print("child exit", reap(v.pid, CHILD_LIMIT), flush=True)
            print("parent", result, c.call("echo", v=3), flush=True)
            server.stop()
        """)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(result_lines(r.stdout), ["child True False", "child exit 0", "parent 7 3"],
                         r.stdout + r.stderr)

    def test_a_child_of_a_child_inherits_the_connection_its_parent_opened(self):
        r, _ = run("""
            server, port = serve()
            c = client(port)

            def grandchild():
                return c.is_open(), outcome(lambda: c.call("echo", v=6)) == NOT_OPEN

            def child():
                c.open()
                code, text = in_child("os.fork", grandchild)
                return code, text, c.call("echo", v=5)

            print(*in_child("os.fork", child), flush=True)
            print("parent", c.call("echo", v=3), flush=True)
            server.stop()
        """)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(result_lines(r.stdout), ["0 (0, '(False, True)', 5)", "parent 3"], r.stdout + r.stderr)


# A finalizer's step on a client while the interpreter finalizes: (case, the
# program's setup of `c`, the step, what the finalizer prints). "busy": a
# daemon thread is inside a call on `c` whose handler, in this same process,
# finalization stops for good, so the call holds the connection for ever.
# "silent peer": `c` is connected to a listener of this process that never
# answers.
AT_EXIT = [
    ("busy, close", "busy", "o(c.close)", "None"),
    ("busy, call", "busy", "o(lambda: c.call('echo', v=1))", "OSError: ThriftClient is not open; call client.open() first"),
    ("busy, is_open", "busy", "o(c.is_open)", "False"),
    ("busy, open", "busy", "o(c.open) + ' ' + o(c.is_open)", "None True"),
    ("silent peer, call", "silent", "o(lambda: c.call('echo', v=1)) + ' ' + o(c.is_open)",
     "OSError: I/O error: Resource temporarily unavailable (os error 11) False"),
]


# No thread is ended at exit here: the program ends long before the stopped
# handler's sleep would, and the busy thread waits in a system call.
class FinalizerTest(unittest.TestCase):
    def test_exit_ends_when_a_finalizer_uses_a_client_that_waits_for_ever(self):
        results = run_all([f"""
            class Finalized:
                # Holds all it needs: the module's names are gone by the
                # time it runs.
                def __init__(self, c, step):
                    self.c, self.step, self.outcome, self.write = c, step, outcome, os.write

                def __del__(self):
                    text = self.step(self.c, self.outcome)
                    self.write(1, ("finalizer " + text + "\\n").encode())

            server, port = serve()
            if {setup!r} == "busy":
                c = client(port)
                busy(c)
            else:
                # A listener that never accepts, open until the process
                # ends: its descriptor belongs to no Python object that
                # finalization could close first.
                peer = socket.create_server(("127.0.0.1", 0))
                c = client(peer.getsockname()[1])
                peer.detach()
            finalized = Finalized(c, lambda c, o: {step})
            sys.exit(3)
        """ for _, setup, step, _ in AT_EXIT])
        for (name, _, _, expected), (r, seconds) in zip(AT_EXIT, results):
            with self.subTest(name):
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertEqual(result_lines(r.stdout), ["finalizer " + expected], r.stdout + r.stderr)
                self.assertEqual(r.stderr, "")
                # About one second of waiting; a loaded machine takes longer.
                self.assertLess(seconds, 45.0)


if __name__ == "__main__":
    unittest.main()
