"""The end of a program while Python code that the module called runs on
another thread.

Any call into the interpreter that can run a user's code (an `__index__`, a
`__len__`, a key's `__eq__`, a `__del__` met when a reference goes) lets the
interpreter lock go every few milliseconds inside it. When the program ends
meanwhile, the finalizing interpreter ends that thread right there, and the
module's frames between that code and the thread's entry are unwound. Each
case runs such a hook over and over on a daemon thread, or on the server's
own worker, while the main program ends: the process must end with its own
status and nothing on standard error.
"""

import os
import subprocess
import sys
import textwrap
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
# AddressSanitizer does not follow a forced unwinding: the frames it abandons
# keep their poisoned redzones, and the thread's later writes to that stack
# are reported as overflows.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = """
import asyncio, sys, threading, time
sys.path.insert(0, {here!r})
import brovane
from server_harness import wait_until
from wire import free_port

parser = brovane.ThriftParser()
parser.parse('''
    struct P {{ 1: i32 a, 2: i64 b, 3: list<i64> xs, 4: map<i32, string> m, 5: set<i16> s, 6: binary raw }}
    service S {{ i64 echo(1: i64 v), void ping() }}
''')
P = parser.get_struct("P")
svc = parser.get_service("S")
PROTOCOLS = {{"binary": brovane.BinaryProtocol(), "compact": brovane.CompactProtocol(), "json": brovane.JSONProtocol()}}


def spin():
    # Python code for a while: the interpreter lets its lock go inside.
    end = time.time() + 0.02
    while time.time() < end:
        pass


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        spin()
        return self.v


class Sized:
    # A sequence of byte values whose length runs Python code.
    def __len__(self):
        spin()
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return 65


class Finalized:
    def __del__(self):
        spin()


class Handler:
    def __call__(self):
        pass

    def __del__(self):
        spin()


def serve(**handlers):
    server = brovane.ThriftServer(svc, workers=2)
    for name, handler in handlers.items():
        server.register_handler(name, handler)
    port = free_port()
    server.serve("127.0.0.1", port)
    assert wait_until(server.is_running)
    return server, port


def client(port):
    c = brovane.ThriftClient(svc, "127.0.0.1", port)
    c.open()
    return c


def forever(step):
    def loop():
        while True:
            step()
    threading.Thread(target=loop, daemon=True).start()
"""

# (case, program body): each body starts the daemon thread (or threads)
# whose step runs the hook inside the module, then the program ends.
CASES = [
    ("serialize i32 field, binary", """
        forever(lambda: PROTOCOLS["binary"].serialize_struct(P, {"a": Index(1)}))
    """),
    ("serialize i64 field, compact", """
        forever(lambda: PROTOCOLS["compact"].serialize_struct(P, {"b": Index(1)}))
    """),
    ("serialize list item, binary", """
        data = {"xs": [Index(i) for i in range(1000)]}
        forever(lambda: P.serialize(data))
    """),
    ("serialize map key, json", """
        forever(lambda: PROTOCOLS["json"].serialize_struct(P, {"m": {Index(1): "x"}}))
    """),
    ("serialize set element, compact", """
        forever(lambda: PROTOCOLS["compact"].serialize_struct(P, {"s": [Index(1)]}))
    """),
    ("serialize binary field of a sized sequence, json", """
        forever(lambda: PROTOCOLS["json"].serialize_struct(P, {"raw": Sized()}))
    """),
    ("struct call with a value through __index__", """
        forever(lambda: P(a=Index(1)))
    """),
    ("new_instance_from_dict with a list item through __index__", """
        forever(lambda: P.new_instance_from_dict({"xs": [Index(1)]}))
    """),
    ("instance dropped while a field value's __del__ runs", """
        forever(lambda: P(a=Finalized()))
    """),
    ("server dropped while a handler's __del__ runs", """
        def step():
            s = brovane.ThriftServer(svc)
            s.register_handler("ping", Handler())
        forever(step)
    """),
    ("client call argument through __index__", """
        server, port = serve(echo=lambda v: v)
        c = client(port)
        forever(lambda: c.call("echo", v=Index(3)))
    """),
    ("server worker: plain handler's result through __index__", """
        server, port = serve(echo=lambda v: Index(v))
        for _ in range(2):
            c = client(port)
            forever(lambda c=c: c.call("echo", v=3))
    """),
    ("server worker: async handler's result through __index__", """
        async def echo(v):
            return Index(v)
        server, port = serve(echo=echo)
        for _ in range(2):
            c = client(port)
            forever(lambda c=c: c.call("echo", v=3))
    """),
]


def run(body):
    code = PRELUDE.format(here=HERE) + textwrap.dedent(body) + "\ntime.sleep(0.5)\n"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=HERE,
                          env=dict(os.environ))


@unittest.skipIf(SANITIZED, "AddressSanitizer does not follow the unwinding of a thread that the interpreter ends")
class ExitWhileHooksRunTest(unittest.TestCase):
    def test_exit_while_a_hook_runs_inside_the_module(self):
        # A few programs at a time: each keeps one or two threads busy.
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda case: run(case[1]), CASES))
        for (name, _), r in zip(CASES, results):
            with self.subTest(case=name):
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main()
