"""ThriftServer replies of plain handlers that return struct instances.

The Reply of a result that is an argument instance nothing else holds is
encoded from the instance's stored values after the interpreter lock is
given up; every other result is encoded under the lock. Each case here fixes
the exact reply of a result on either side of that line: kept elsewhere by
the handler, changed from Python, holding a value that cannot be encoded, of
another struct, and arguments that the handler keeps while returning
something else.
"""

import threading
import unittest

from brovane import ProtocolType

from server_harness import Conn, ServerCase, parse
from wire import (CALL, REPLY, TIMEOUT, T_I32, T_I64, T_LIST, T_MAP, T_STRING, T_STRUCT, app_exception,
                  compact_message, field, i32, i64, json_message, message, string)

IDL = """
struct Point { 1: i32 x, 2: i32 y }
struct Pair { 1: i32 a, 2: i32 b }
struct Item {
  1: i32 id,
  2: list<i64> values,
  3: map<string, i32> attrs,
  4: list<Point> points,
  5: string name,
  6: Point origin,
}

service Svc {
  Item echo(1: Item item),
  Item pick(1: Item a, 2: Item b),
  i32 size(1: Item item),
  Pair as_pair(1: Point p),
}
"""


def point(x, y):
    return field(T_I32, 1, i32(x)) + field(T_I32, 2, i32(y)) + b"\x00"


def item_fields(id_=7, values=(1, -2, 3), name="n", origin=(9, 8)):
    """The Binary fields of an Item (without its stop byte), field by field."""
    return [
        field(T_I32, 1, i32(id_)),
        field(T_LIST, 2, bytes([T_I64]) + i32(len(values)) + b"".join(i64(v) for v in values)),
        field(T_MAP, 3, bytes([T_STRING, T_I32]) + i32(1) + string("a") + i32(5)),
        field(T_LIST, 4, bytes([T_STRUCT]) + i32(2) + point(1, 2) + point(3, 4)),
        field(T_STRING, 5, string(name)),
        field(T_STRUCT, 6, point(*origin)),
    ]


ITEM = b"".join(item_fields()) + b"\x00"


def reply(name, struct_body, seqid=1):
    return message(name, REPLY, seqid, field(T_STRUCT, 0, struct_body) + b"\x00")


def app_error(name, text, seqid=1):
    return app_exception(name, seqid, text, 6)


class ReplyEncodingTest(ServerCase):
    def setUp(self):
        super().setUp()
        self.parser = parse(IDL)

    def calls(self, handlers, requests, protocol=ProtocolType.Binary):
        """The replies to `requests` (messages), sent in turn on one connection."""
        port = self.start(self.parser, "Svc", handlers, protocol=protocol)
        with Conn(port) as c:
            return [c.call(r) for r in requests]

    def echo(self, handler):
        return self.calls({"echo": handler}, [message("echo", CALL, 1, field(T_STRUCT, 1, ITEM) + b"\x00")])[0]

    def test_argument_returned_unchanged_in_each_protocol(self):
        self.assertEqual(self.echo(lambda item: item), reply("echo", ITEM))

        compact_item = bytes.fromhex("15 0e"                          # id 7
                                     "19 36 02 03 06"                 # values [1, -2, 3]
                                     "1b 02 85 02 61 0a"              # attrs {"a": 5}
                                     "19 2c 15 02 15 04 00 15 06 15 08 00"  # points
                                     "18 02 6e"                       # name "n"
                                     "1c 15 12 15 10 00"              # origin
                                     "00")
        got = self.calls({"echo": lambda item: item},
                         [compact_message("echo", CALL, 1, bytes.fromhex("1c") + compact_item + b"\x00")],
                         ProtocolType.Compact)
        self.assertEqual(got, [compact_message("echo", REPLY, 1, bytes.fromhex("0c 00 00") + compact_item + b"\x00")])

        def point_json(x, y):
            return {"1": ["i32", x], "2": ["i32", y]}

        item_json = {"1": ["i32", 7], "2": ["lst", ["i64", 3, "1", "-2", "3"]],
                     "3": ["map", ["str", "i32", 1, {"a": 5}]],
                     "4": ["lst", ["rec", 2, point_json(1, 2), point_json(3, 4)]], "5": ["str", "n"],
                     "6": ["rec", point_json(9, 8)]}
        got = self.calls({"echo": lambda item: item}, [json_message("echo", CALL, 1, {"1": ["rec", item_json]})],
                         ProtocolType.JSON)
        self.assertEqual(got, [json_message("echo", REPLY, 1, {"0": ["rec", item_json]})])

    def test_returned_instance_that_the_handler_also_keeps(self):
        kept = []

        def echo(item):
            kept.append(item)
            return kept[0]

        other = b"".join(item_fields(id_=8, values=(5,), name="o")) + b"\x00"
        requests = [message("echo", CALL, k, field(T_STRUCT, 1, body) + b"\x00") for k, body in ((1, ITEM), (2, other))]
        self.assertEqual(self.calls({"echo": echo}, requests), [reply("echo", ITEM, 1), reply("echo", ITEM, 2)])
        first = kept[0]
        self.assertEqual((first.id, first.values, first.attrs, first.name), (7, [1, -2, 3], {"a": 5}, "n"))
        self.assertEqual([(p.x, p.y) for p in first.points] + [(first.origin.x, first.origin.y)],
                         [(1, 2), (3, 4), (9, 8)])

    def test_fields_changed_from_python(self):
        def set_name(item):
            item.name = "changed"

        def set_name_none(item):
            item.name = None

        def append_value(item):
            item.values.append(4)

        def set_origin_x(item):
            item.origin.x = 5

        def read_values(item):
            assert item.values == [1, -2, 3]

        fields = item_fields()
        cases = [
            (set_name, item_fields(name="changed")),
            (set_name_none, fields[:4] + fields[5:]),  # left out
            (append_value, item_fields(values=(1, -2, 3, 4))),
            (set_origin_x, item_fields(origin=(5, 8))),
            (read_values, fields),
        ]
        for change, expected in cases:
            with self.subTest(change=change.__name__):
                def echo(item):
                    change(item)
                    return item

                self.assertEqual(self.echo(echo), reply("echo", b"".join(expected) + b"\x00"))

    def test_field_that_cannot_be_encoded(self):
        def set_id(item):
            item.id = "seven"

        def set_name(item):
            item.name = 5

        def set_both(item):
            set_name(item)
            set_id(item)

        cases = [
            (set_id, "TypeError: 'str' object cannot be interpreted as an integer"),
            (set_name, "TypeError: 'int' object is not an instance of 'str'"),
            (set_both, "TypeError: 'str' object cannot be interpreted as an integer"),  # the first field's
        ]
        for change, text in cases:
            with self.subTest(change=change.__name__):
                def echo(item):
                    change(item)
                    return item

                self.assertEqual(self.echo(echo), app_error("echo", text))

    def test_instance_of_another_struct(self):
        # Written by name as a Pair: none of a Point's fields is one of Pair's.
        got = self.calls({"as_pair": lambda p: p}, [message("as_pair", CALL, 1, field(T_STRUCT, 1, point(1, 2)) + b"\x00")])
        self.assertEqual(got, [reply("as_pair", b"\x00")])

    def test_arguments_that_the_handler_keeps(self):
        kept = []

        def size(item):
            kept.append(item)
            return 3

        def pick(a, b):
            kept.append(a)
            return b

        other = b"".join(item_fields(id_=8, values=(5,), name="o")) + b"\x00"
        requests = [
            message("size", CALL, 1, field(T_STRUCT, 1, ITEM) + b"\x00"),
            message("pick", CALL, 2, field(T_STRUCT, 1, ITEM) + field(T_STRUCT, 2, other) + b"\x00"),
            message("pick", CALL, 3, field(T_STRUCT, 1, other) + field(T_STRUCT, 2, ITEM) + b"\x00"),
        ]
        self.assertEqual(self.calls({"size": size, "pick": pick}, requests),
                         [message("size", REPLY, 1, field(T_I32, 0, i32(3)) + b"\x00"),
                          reply("pick", other, 2), reply("pick", ITEM, 3)])
        self.assertEqual([(k.id, k.values, k.name, k.origin.x) for k in kept],
                         [(7, [1, -2, 3], "n", 9), (7, [1, -2, 3], "n", 9), (8, [5], "o", 9)])


    def test_many_connections_at_once(self):
        # Calls of connections whose turn comes while another worker runs
        # Python are run by that worker; each connection still finishes its
        # own reply.
        port = self.start(self.parser, "Svc", {"echo": lambda item: item}, workers=4)
        errors = []

        def run(k):
            try:
                with Conn(port) as c:
                    for n in range(50):
                        body = b"".join(item_fields(id_=k * 1000 + n, name="c%d" % k)) + b"\x00"
                        got = c.call(message("echo", CALL, n, field(T_STRUCT, 1, body) + b"\x00"))
                        if got != reply("echo", body, n):
                            errors.append((k, n, got))
                            return
            except BaseException as e:
                errors.append((k, repr(e)))

        threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT * 3)
            self.assertFalse(t.is_alive())
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
