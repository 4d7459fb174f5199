"""A new ThriftServer on the port of one just stopped.

stop() returns, and is_running() turns false, before the stopped server's
accept loop has closed its listener. A serve() of another server object on
the same address waits for that listener to close, as a serve() of the
stopped object itself does, so its bind never meets "Address already in
use". Every wait is bounded.
"""

import unittest

from brovane import ThriftClient, ThriftServer

from server_harness import ServerCase, parse, wait_until
from wire import free_port

IDL = """
service Echo {
  i64 echo(1: i64 v),
}
"""

ROUNDS = 200
CLIENTS = 4


def plain_echo(v):
    return v


async def coroutine_echo(v):
    return v


class NewServerOnAJustStoppedPortTest(ServerCase):
    def new_server(self, parser, handler):
        server = ThriftServer(parser.get_service("Echo"), workers=2)
        server.register_handler("echo", handler)
        self.servers.append(server)
        return server

    def serve_rounds(self, handler, wait_for_stopped):
        """ROUNDS rounds on one port: CLIENTS clients call the server, which
        is stopped (and, given `wait_for_stopped`, waited for until
        is_running() is false) while they are still connected, and a new
        server object serves the port. The rounds whose bind failed, each
        followed by a serve of that object again."""
        p = parse(IDL)
        port = free_port()
        server = self.new_server(p, handler)
        server.serve("127.0.0.1", port)
        self.assertTrue(wait_until(server.is_running), self.console.err())
        failed = []
        for round_ in range(ROUNDS):
            clients = [ThriftClient(p.get_service("Echo"), "127.0.0.1", port) for _ in range(CLIENTS)]
            try:
                for c in clients:
                    c.open()
                    self.assertEqual(c.call("echo", v=round_), round_)
                server.stop()
                if wait_for_stopped:
                    self.assertTrue(wait_until(lambda: not server.is_running()))
                server = self.new_server(p, handler)
                errors = self.console.err().count("bind error")
                server.serve("127.0.0.1", port)
                # Running, or ended by its failed bind.
                bound_or_failed = lambda: server.is_running() or self.console.err().count("bind error") > errors
                self.assertTrue(wait_until(bound_or_failed), f"round {round_}: {self.console.err()}")
                if not server.is_running():
                    failed.append(round_)
                    server.serve("127.0.0.1", port)
                    self.assertTrue(wait_until(server.is_running), f"round {round_}: {self.console.err()}")
            finally:
                for c in clients:
                    c.close()
        server.stop()
        return failed

    def test_binds_in_every_round(self):
        cases = [
            ("plain", plain_echo, True),
            ("coroutine", coroutine_echo, True),
            ("plain", plain_echo, False),
            ("coroutine", coroutine_echo, False),
        ]
        for name, handler, wait_for_stopped in cases:
            with self.subTest(handler=name, wait_for_stopped=wait_for_stopped):
                failed = self.serve_rounds(handler, wait_for_stopped)
                self.assertFalse(failed, f"{len(failed)} of {ROUNDS} rounds failed to bind: {failed}")
        servers = len(cases) * (ROUNDS + 1)
        self.assertTrue(wait_until(lambda: self.console.out().count("shutdown requested") == servers))
        self.assertEqual(self.console.out().count("listening on"), servers)
        self.assertEqual(self.console.err(), "")


if __name__ == "__main__":
    unittest.main()
