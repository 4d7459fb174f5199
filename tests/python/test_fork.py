"""Processes forked from a serving process, by os.fork and by multiprocessing:
a child forked at any moment serves servers of its own, its copy of the
parent's server can be stopped and served again, and it does not keep the
parent's listener.

Every scenario runs in a fresh interpreter that has not imported asyncio
itself; each child is waited for with a bound and killed past it.
"""

import os
import subprocess
import sys
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# AddressSanitizer's allocator has no fork handling: a child forked while
# another thread allocates inherits its lock held and hangs at its first
# free.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = """
import multiprocessing, os, signal, socket, subprocess, sys, time, warnings
sys.path.insert(0, {here!r})
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process
import brovane
from server_harness import reap, wait_until
from wire import CALL, REPLY, T_I64, field, framed, free_port, i64, message, parse_message, recv_frame

assert "asyncio" not in sys.modules

parser = brovane.ThriftParser()
parser.parse("service S {{ i64 add(1: i64 a, 2: i64 b) }}")
svc = parser.get_service("S")

# How long a child may take for everything it does; a child that hangs is
# killed past it.
CHILD_LIMIT = 20.0


def serve(port=None, workers=2):
    server = brovane.ThriftServer(svc, workers=workers)
    server.set_parser(parser)
    server.register_handler("add", lambda a, b: a + b)
    port = port or free_port()
    server.serve("127.0.0.1", port)
    return server, port


def add_in_child(port):
    # The child's own client: no timeouts, the child's bound covers it.
    c = brovane.ThriftClient(svc, "127.0.0.1", port)
    c.set_parser(parser)
    c.open()
    return c.call("add", a=2, b=3)


def raw_add(port, timeout=5.0):
    # A call with every step bounded: the sum, or the error's name.
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            body = field(T_I64, 1, i64(2)) + field(T_I64, 2, i64(3)) + b"\\x00"
            s.sendall(framed(message("add", CALL, 1, body)))
            reply = recv_frame(s)
    except OSError as e:
        return type(e).__name__
    if reply is None:
        return "closed"
    name, mtype, seqid, body = parse_message(reply)
    return int.from_bytes(body[3:11], "big", signed=True) if mtype == REPLY else "exception"


def in_child(how, body, after=None):
    # Runs body() in a child forked by `how` ("os.fork" or "multiprocessing");
    # body's result comes back through a pipe. `after`, if given, runs in the
    # parent once the child has started, with the child still alive, and the
    # child is killed after it. Returns (exit code or "hung", result text).
    r, w = os.pipe()

    def child():
        os.close(r)
        try:
            text = repr(body())
        except BaseException as e:
            text = f"{{type(e).__name__}}: {{e}}"
        os.write(w, text.encode() + b"\\n")
        os._exit(0)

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
        if after is not None:
            try:
                after()
            finally:
                os.kill(pid, signal.SIGKILL)
        code = reap(pid, CHILD_LIMIT)
        text = b""
        os.set_blocking(r, False)
        try:
            text = os.read(r, 4096)
        except BlockingIOError:
            pass
    finally:
        os.close(r)
    return code, text.decode().strip()
"""


def run(body, timeout=120):
    code = PRELUDE.format(here=HERE) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, cwd=HERE,
                          env=dict(os.environ))


def result_lines(text):
    return [line for line in text.splitlines() if " listening on " not in line and line != "shutdown requested"]


class ReadyBeforeForkTest(unittest.TestCase):
    # What the loop threads import is imported by serve() itself, before it
    # returns: a fork right after it finds no thread of the server inside
    # an import.
    def test_serve_returns_with_asyncio_imported(self):
        r = run("""
            server, port = serve()
            asyncio = sys.modules.get("asyncio")
            print("imported", asyncio is not None and not getattr(asyncio.__spec__, "_initializing", False),
                  "policy", asyncio is not None and asyncio.events._event_loop_policy is not None, flush=True)
            server.stop()
        """)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(result_lines(r.stdout), ["imported True policy True"], r.stdout + r.stderr)


@unittest.skipIf(SANITIZED, "AddressSanitizer's allocator does not survive fork() in a threaded process")
class ForkTest(unittest.TestCase):
    HOWS = ("os.fork", "multiprocessing")

    def test_a_child_forked_right_after_serve_serves_a_server_of_its_own(self):
        # The fork comes while the parent's new threads are still starting:
        # importing what they need, taking their first locks. Which step
        # it meets depends on the moment.
        for how in self.HOWS:
            for delay in (0, 0.005, 0.02):
                with self.subTest(how=how, delay=delay):
                    r = run(f"""
                        server, port = serve()
                        time.sleep({delay})

                        def body():
                            own, own_port = serve()
                            assert wait_until(own.is_running)
                            result = add_in_child(own_port)
                            own.stop()
                            return result

                        print(*in_child({how!r}, body), flush=True)
                        assert wait_until(server.is_running)
                        print("parent", raw_add(port), flush=True)
                        server.stop()
                    """)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(result_lines(r.stdout), ["0 5", "parent 5"], r.stdout + r.stderr)

    def test_the_copy_of_a_running_server_is_stopped_and_served_again_in_the_child(self):
        for how in self.HOWS:
            with self.subTest(how=how):
                r = run(f"""
                    server, port = serve()
                    assert wait_until(server.is_running)

                    def body():
                        started = time.monotonic()
                        server.stop()
                        new_port = free_port()
                        server.serve("127.0.0.1", new_port)
                        took = time.monotonic() - started
                        assert wait_until(server.is_running)
                        return "fast" if took < 1.0 else f"took {{took:.2f}} s", add_in_child(new_port)

                    print(*in_child({how!r}, body), flush=True)
                    print("parent", raw_add(port), flush=True)
                    server.stop()
                """)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(result_lines(r.stdout), ["0 ('fast', 5)", "parent 5"], r.stdout + r.stderr)

    def test_a_child_holds_no_descriptor_of_the_parents_listener_or_connections(self):
        # A connection open at the fork is the parent's alone as well: its
        # peer sees the end when the parent ends it.
        for how in self.HOWS:
            with self.subTest(how=how):
                r = run(f"""
                    server, port = serve()
                    assert wait_until(server.is_running)
                    conn = socket.create_connection(("127.0.0.1", port), timeout=5.0)
                    print("parent", raw_add(port), flush=True)  # the connection above is accepted by now

                    def body():
                        held = 0
                        for name in os.listdir("/proc/self/fd"):
                            try:
                                s = socket.socket(fileno=os.dup(int(name)))
                            except OSError:
                                continue  # not a socket, or the listing's own descriptor
                            with s:
                                if s.family in (socket.AF_INET, socket.AF_INET6) and s.getsockname()[1] == port:
                                    held += 1
                        return held

                    print(*in_child({how!r}, body), flush=True)
                    conn.close()
                    server.stop()
                """)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(result_lines(r.stdout), ["parent 5", "0 0"], r.stdout + r.stderr)

    def test_a_live_child_does_not_keep_the_parents_listener(self):
        # While the child lives, the parent serves as before; after its
        # stop() a connect to the port is refused (never accepted with
        # nobody to answer), and the port serves again at once.
        for how in self.HOWS:
            with self.subTest(how=how):
                r = run(f"""
                    server, port = serve()
                    assert wait_until(server.is_running)
                    print("before", raw_add(port), flush=True)

                    def body():
                        time.sleep(CHILD_LIMIT * 2)  # killed once the parent is done

                    def after():
                        print("while the child lives", raw_add(port), flush=True)
                        exec_ok = subprocess.run([sys.executable, "-c", "pass"], timeout=CHILD_LIMIT).returncode == 0
                        print("exec'd child", exec_ok, "then", raw_add(port), flush=True)
                        server.stop()
                        assert wait_until(lambda: not server.is_running())
                        # Until the parent's own listener has closed, a
                        # connect may still reach it.
                        refused = wait_until(lambda: raw_add(port, timeout=1.0) == "ConnectionRefusedError")
                        print("after stop refused", refused, flush=True)
                        server.serve("127.0.0.1", port)
                        print("served again", wait_until(server.is_running), raw_add(port), flush=True)
                        server.stop()

                    print(in_child({how!r}, body, after)[0], flush=True)
                """)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(result_lines(r.stdout),
                                 ["before 5", "while the child lives 5", "exec'd child True then 5",
                                  "after stop refused True", "served again True 5", "-9"],
                                 r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
