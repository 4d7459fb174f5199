"""RPC server speed: brovane's ThriftServer against Apache Thrift's own C++
servers, TThreadedServer and TNonblockingServer, all running side by side.

Run by hand (scripts/bench-vs-cpp installs the Debian packages, builds the
module and runs this):

    python3 bench/vs_cpp.py [--brovane LABEL=BUILD_DIR ...] [--workers 4]
        [--rounds 3] [--seconds 2] [--warmup 0.5]
        [--server-cpus 0-3] [--load-cpus 4-7] [--python PYTHON]

Servers, each a process of its own, started together and kept up for the
whole run:
  TThreadedServer     bench/cpp_server.cpp: a thread per connection,
                      TFramedTransport, TBinaryProtocol
  TNonblockingServer  the same handler in TNonblockingServer (framed), with
                      TBinaryProtocol and 4 I/O threads and no ThreadManager,
                      so each I/O thread runs the handler itself
  LABEL               brovane's ThriftServer with plain Python handlers
                      (`def echo(item): return item`, `def add(a, b): return
                      a + b`), run by PYTHON with PYTHONPATH=BUILD_DIR, one
                      per --brovane (default: brovane=<checkout>/build)
The C++ servers are compiled here from the code `thrift --gen cpp` makes of
the benchmark schema, with g++ and Debian's libthrift-dev and libevent-dev.

Servers run pinned (taskset) to --server-cpus, the load generator
(bench/loadgen.cpp: Framed Binary requests, one at a time per connection) to
--load-cpus; an empty list leaves that side unpinned. Cases: add(40, 2) and
echo(the sample Item), over 1 and 16 connections. Each round runs every case
on every server back to back, the servers' order turning by one each round,
so that drift of the machine falls on all of them alike.

The report (markdown, on stdout; progress goes to stderr) gives per case and
server: req/s (min and median over the rounds), the p99 latency and the
server's CPU time per request (user + system time of the server process
from /proc/PID/stat over the measured interval, divided by the requests;
both medians over the rounds); for each brovane server, its req/s over each
C++ server's in the same round, min and median over the rounds.
"""

import argparse
import glob
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from common import IDL, ServerProcess, brovane_server_argv, build_loadgen, measure, pinned

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_PYTHON = "/root/.pyenv/versions/3.12.1/bin/python3"
THREADED = "TThreadedServer"
NONBLOCKING = "TNonblockingServer"
CASES = [("add", 1), ("add", 16), ("echo", 1), ("echo", 16)]


def build_cpp_server(tmp):
    """bench/cpp_server.cpp with the generated code of the benchmark schema,
    compiled and linked in `tmp`."""
    missing = [what for what, ok in (("thrift (thrift-compiler)", shutil.which("thrift")),
                                     ("pkg-config", shutil.which("pkg-config")))
               if not ok]
    if not missing and subprocess.run(["pkg-config", "--exists", "thrift-nb"]).returncode != 0:
        missing.append("thrift-nb.pc (libthrift-dev)")
    if missing:
        sys.exit(f"missing: {', '.join(missing)}; scripts/bench-vs-cpp installs what this benchmark needs")
    idl = os.path.join(tmp, "bench.thrift")
    with open(idl, "w") as f:
        f.write(IDL)
    gen = os.path.join(tmp, "gen-cpp")
    os.mkdir(gen)
    subprocess.run(["thrift", "--gen", "cpp", "-out", gen, idl], check=True)
    sources = [os.path.join(HERE, "cpp_server.cpp")] + sorted(
        p for p in glob.glob(os.path.join(gen, "*.cpp")) if not p.endswith(".skeleton.cpp"))
    cflags = subprocess.run(["pkg-config", "--cflags", "thrift-nb"], check=True, capture_output=True,
                            text=True).stdout.split()
    libs = subprocess.run(["pkg-config", "--libs", "thrift-nb"], check=True, capture_output=True,
                          text=True).stdout.split()
    objects = [os.path.join(tmp, os.path.basename(p) + ".o") for p in sources]
    compiles = [subprocess.Popen(["g++", "-O2", "-std=c++17", "-I", gen, *cflags, "-c", src, "-o", obj])
                for src, obj in zip(sources, objects)]
    if any(p.wait() != 0 for p in compiles):
        sys.exit("compiling the C++ servers failed")
    exe = os.path.join(tmp, "cpp_server")
    subprocess.run(["g++", *objects, "-o", exe, *libs, "-levent", "-pthread"], check=True)
    return exe


def parse_builds(specs):
    """LABEL=BUILD_DIR pairs, in order, with the directories made absolute."""
    builds = {}
    for spec in specs or [f"brovane={os.path.join(ROOT, 'build')}"]:
        label, sep, path = spec.partition("=")
        if not sep or not label or not path:
            sys.exit(f"--brovane takes LABEL=BUILD_DIR, not {spec!r}")
        if label in builds or label in (THREADED, NONBLOCKING):
            sys.exit(f"--brovane label {label!r} is taken")
        if not os.path.isdir(path):
            sys.exit(f"--brovane {label}: no directory {path}")
        builds[label] = os.path.abspath(path)
    return builds


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--brovane", action="append", metavar="LABEL=BUILD_DIR",
                    help="a brovane build to serve with (repeatable; default brovane=<checkout>/build)")
    ap.add_argument("--python", default=DEFAULT_PYTHON, help="the interpreter of the brovane servers")
    ap.add_argument("--workers", type=int, default=4, help="workers= of the brovane servers")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=2.0, help="measured seconds per case and server")
    ap.add_argument("--warmup", type=float, default=0.5, help="seconds of load before each measurement")
    ap.add_argument("--server-cpus", default="0-3", help="processors of the servers (taskset -c list)")
    ap.add_argument("--load-cpus", default="4-7", help="processors of the load generator (taskset -c list)")
    args = ap.parse_args()
    if args.rounds < 1 or args.seconds <= 0 or args.warmup < 0:
        sys.exit("--rounds must be at least 1, --seconds above 0, --warmup not below 0")
    builds = parse_builds(args.brovane)
    command = shlex.join([sys.executable] + sys.argv)
    started = time.monotonic()
    load_before = os.getloadavg()[0]

    results = {}  # (method, conns, server) -> one measurement per round
    with tempfile.TemporaryDirectory() as tmp:
        loadgen = build_loadgen(tmp)
        cpp_server = build_cpp_server(tmp)
        first_build = next(iter(builds.values()))
        subprocess.run([args.python, os.path.join(HERE, "common.py"), "write-requests", tmp], check=True,
                       env=dict(os.environ, PYTHONPATH=first_build))
        files = {method: os.path.join(tmp, method + ".bin") for method, _ in CASES}

        servers = {}
        try:
            servers[THREADED] = ServerProcess(pinned([cpp_server, "threaded"], args.server_cpus))
            servers[NONBLOCKING] = ServerProcess(pinned([cpp_server, "nonblocking", "0", "4"], args.server_cpus))
            for label, path in builds.items():
                servers[label] = ServerProcess(pinned(brovane_server_argv(args.python, args.workers),
                                                      args.server_cpus), env=dict(os.environ, PYTHONPATH=path))
            names = list(servers)
            for rnd in range(args.rounds):
                order = names[rnd % len(names):] + names[:rnd % len(names)]
                for method, conns in CASES:
                    for name in order:
                        r = measure(loadgen, servers[name].port, files[method], conns, args.seconds,
                                    cpus=args.load_cpus, warmup=args.warmup, server_pid=servers[name].pid)
                        results.setdefault((method, conns, name), []).append(r)
                        print(f"round {rnd + 1}/{args.rounds} {method} x{conns:<2} {name:20} {r['rps']:>9.0f} req/s "
                              f"p99 {r['p99_us']:>8.1f} us", file=sys.stderr, flush=True)
        finally:
            for server in servers.values():
                server.close()

    print(f"`{command}`")
    print()
    print(f"servers on CPUs {args.server_cpus or 'any'}, load on CPUs {args.load_cpus or 'any'}; "
          f"{args.rounds} round(s) of {args.seconds:g} s per case after {args.warmup:g} s of warm-up; brovane "
          f"workers={args.workers}, {args.python}, " + ", ".join(f"{k}={v}" for k, v in builds.items()))
    print()
    print_table(results, names, list(builds))
    print()
    print(f"run took {time.monotonic() - started:.0f} s; load average (1 min) {load_before:.1f} at the start, "
          f"{os.getloadavg()[0]:.1f} at the end")


def print_table(results, names, brovanes):
    median = statistics.median
    print(f"| case | server | req/s min / med | p99 us | CPU us/req | /{THREADED} min / med "
          f"| /{NONBLOCKING} min / med |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for method, conns in CASES:
        for name in names:
            runs = results[(method, conns, name)]
            rps = [r["rps"] for r in runs]
            cpu = [r["server_cpu_s"] * 1e6 / r["requests"] if r["requests"] else float("nan") for r in runs]
            ratios = []
            for peer in (THREADED, NONBLOCKING):
                if name in brovanes:
                    per_round = [a["rps"] / b["rps"] for a, b in zip(runs, results[(method, conns, peer)])]
                    ratios.append(f"{min(per_round):.2f} / {median(per_round):.2f}")
                else:
                    ratios.append("")
            print(f"| {method} x{conns} | {name} | {min(rps):.0f} / {median(rps):.0f} "
                  f"| {median([r['p99_us'] for r in runs]):.0f} | {median(cpu):.1f} | {ratios[0]} | {ratios[1]} |")


if __name__ == "__main__":
    main()
