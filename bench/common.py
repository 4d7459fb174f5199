"""What the benchmarks share: the benchmark schema, its sample record, the
interpreter that runs the Apache Thrift peers (Debian's python3-thrift), and
the harness of the server benchmarks: servers in processes of their own, the
C++ load generator (bench/loadgen.cpp) and the requests it sends.

Run as a script, it serves the benchmark service with brovane (the build on
PYTHONPATH) or writes the load generator's request files:

    python3 bench/common.py serve-brovane WORKERS plain|async
    python3 bench/common.py write-requests DIR
"""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

SYSTEM_PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))

# The benchmark schema.
IDL = """
namespace py bench

enum Kind {
  UNKNOWN = 0,
  ALPHA = 1,
  BETA = 2,
  GAMMA = 3,
}

struct Point {
  1: i32 x,
  2: i32 y,
  3: string label,
}

struct Item {
  1: i32 id,
  2: i64 timestamp,
  3: double score,
  4: bool active,
  5: string name,
  6: string description,
  7: binary payload,
  8: list<i64> values,
  9: map<string, i32> attrs,
  10: list<Point> points,
  11: Kind kind,
  12: string tag,
}

service Bench {
  Item echo(1: Item item),
  void ping(),
  i64 add(1: i64 a, 2: i64 b),
}
"""

# The sample value of Item, every field set; as source text too, for the
# Apache peers, which run in the system interpreter.
SAMPLE = '''
def sample_item():
    description = ("Benchmark record: one hundred bytes of ASCII text in the"
                   " description field.").ljust(100, ".")
    assert len(description.encode()) == 100
    return {
        "id": 123456,
        "timestamp": 1700000000123456,
        "score": 98.625,
        "active": True,
        "name": "widget-42",
        "description": description,
        "payload": bytes((i * 37 + 128) & 0xFF for i in range(64)),
        "values": [-(i * 7919) ** 2 if i % 2 else (i * 7919) ** 2 for i in range(100)],
        "attrs": {"attr%02d" % i: i * i - 50 for i in range(20)},
        "points": [{"x": i, "y": -7 * i, "label": "p%d" % i} for i in range(10)],
        "kind": 2,
        "tag": "bench",
    }
'''

_namespace = {}
exec(SAMPLE, _namespace)
sample_item = _namespace["sample_item"]


# Servers under test, each one a process of its own.

def serve_brovane(workers, mode):
    """Serves the Bench service with brovane's ThriftServer and trivial
    handlers (plain functions, or coroutine functions for mode "async"),
    prints the port and waits for SIGTERM."""
    import asyncio  # noqa: F401
    import brovane

    parser = brovane.ThriftParser()
    parser.parse(IDL)
    server = brovane.ThriftServer(parser.get_service("Bench"), workers=workers)
    server.set_parser(parser)
    if mode == "async":
        async def add(a, b):
            return a + b

        async def echo(item):
            return item

        async def ping():
            return None
    else:
        def add(a, b):
            return a + b

        def echo(item):
            return item

        def ping():
            return None
    for fn in (add, echo, ping):
        server.register_handler(fn.__name__, fn)
    port = free_port()
    server.serve("127.0.0.1", port)
    while not server.is_running():
        time.sleep(0.01)
    print(port, flush=True)
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
    signal.sigwait([signal.SIGTERM])
    os._exit(0)


def brovane_server_argv(python, workers, mode="plain"):
    """The command that runs serve_brovane under `python` (brovane comes from
    that process's PYTHONPATH)."""
    return [python, os.path.abspath(__file__), "serve-brovane", str(workers), mode]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    """A server started from `argv` that prints its port on a line of its
    own; `pid` is the server's own process (taskset runs it in its place)."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.pid = self.proc.pid
        # The port comes on a line of its own (brovane's listening line may
        # come first).
        while True:
            line = self.proc.stdout.readline()
            if not line:
                self.close()
                raise RuntimeError(f"server did not start: {argv}")
            if line.strip().isdigit():
                break
        self.port = int(line)
        time.sleep(0.2)  # runtime threads and their loops settle

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


# The load.

def binary_call(name, fields):
    """A Binary Call message of `name` with the given field bytes."""
    n = name.encode()
    return b"\x80\x01\x00\x01" + struct.pack(">i", len(n)) + n + struct.pack(">i", 0) + fields + b"\x00"


def requests():
    """The request messages by method: add(40, 2) and echo(the sample Item),
    encoded by brovane."""
    import brovane

    parser = brovane.ThriftParser()
    parser.parse(IDL)
    item = parser.get_struct("Item").serialize(sample_item())
    return {
        "add": binary_call("add", b"\x0a\x00\x01" + struct.pack(">q", 40) + b"\x0a\x00\x02" + struct.pack(">q", 2)),
        "echo": binary_call("echo", b"\x0c\x00\x01" + item),
    }


def write_requests(directory):
    """Writes each request of requests() to DIRECTORY/METHOD.bin and returns
    the paths by method."""
    files = {}
    for method, body in requests().items():
        files[method] = os.path.join(directory, method + ".bin")
        with open(files[method], "wb") as f:
            f.write(body)
    return files


def build_loadgen(tmp):
    exe = os.path.join(tmp, "loadgen")
    subprocess.run(["g++", "-O2", "-std=c++23", "-pthread", os.path.join(HERE, "loadgen.cpp"), "-o", exe],
                   check=True)
    return exe


def pinned(argv, cpus):
    """`argv` run on the processors `cpus` (taskset's list form), or as it is."""
    return ["taskset", "-c", cpus] + argv if cpus else argv


def measure(loadgen, port, request_file, connections, seconds, generators=1, cpus=None, warmup=0.3,
            server_pid=None):
    """Requests/s (summed) and the worst p50/p99 over the generators; given
    `server_pid` (one generator only), also the requests measured and the CPU
    seconds that server process spent meanwhile."""
    if server_pid is not None and generators != 1:
        raise ValueError("the server's CPU time is measured with one generator")
    shares = [connections // generators + (1 if i < connections % generators else 0) for i in range(generators)]
    extra = [str(warmup)] + ([str(server_pid)] if server_pid is not None else [])
    procs = [subprocess.Popen(pinned([loadgen, "run", "127.0.0.1", str(port), request_file, str(n), str(seconds)]
                                     + extra, cpus), stdout=subprocess.PIPE, text=True) for n in shares]
    results = []
    for p in procs:
        out, _ = p.communicate(timeout=warmup + seconds + 60)
        if p.returncode != 0:
            raise RuntimeError(f"loadgen failed: {out}")
        results.append(json.loads(out))
    measured = {
        "rps": sum(r["rps"] for r in results),
        "p50_us": max(r["p50_us"] for r in results),
        "p99_us": max(r["p99_us"] for r in results),
    }
    if server_pid is not None:
        measured["requests"] = results[0]["requests"]
        measured["server_cpu_s"] = results[0]["server_cpu_s"]
    return measured


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "serve-brovane":
        serve_brovane(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "write-requests":
        write_requests(sys.argv[2])
    else:
        sys.exit(__doc__)
