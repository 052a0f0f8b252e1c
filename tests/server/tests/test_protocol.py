#!/usr/bin/python3
"""Protocol edges of the TDS test server, over a raw socket: attention during
WAITFOR DELAY, version negotiation, the request log, scripted raw replies.

usage: test_protocol.py <path of tds-test-server>
"""
import os
import random
import signal
import socket
import subprocess
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_clients import Server  # noqa: E402
import test_clients  # noqa: E402

USER = test_clients.USER
PASSWORD = test_clients.PASSWORD
TDS74 = 0x74000004


class RawClient:
    """The client side of TDS, just enough to log in and send batches."""
    open_clients = []

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        RawClient.open_clients.append(self)

    def send(self, packet_type, payload):
        self.sock.sendall(struct.pack(">BBHHBB", packet_type, 1, len(payload) + 8, 0, 1, 0) + payload)

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed after %d bytes" % len(data))
            data += chunk
        return data

    def read_packet(self):
        header = self.read_exact(8)
        length = struct.unpack(">H", header[2:4])[0]
        return header, self.read_exact(length - 8)

    def read_message(self):
        payload = b""
        while True:
            header, body = self.read_packet()
            payload += body
            if header[1] & 1:
                return payload

    def login(self, version=TDS74, password=PASSWORD):
        prelogin = struct.pack(">BHH", 0, 11, 6) + struct.pack(">BHH", 1, 17, 1) + b"\xff"
        prelogin += bytes([16, 0, 0, 0, 0, 0]) + b"\x02"
        self.send(0x12, prelogin)
        self.read_message()
        strings = [("host", 36), (USER, 40), (password, 44), ("raw-test", 48), ("127.0.0.1", 52),
                   ("", 56), ("raw", 60), ("", 64), ("", 68)]
        fixed = bytearray(94)
        struct.pack_into("<IIIIII", fixed, 4, version, 4096, 7, os.getpid(), 0, 0)
        fixed[24], fixed[25] = 0xE0, 0x03
        data = b""
        for text, at in strings:
            raw = text.encode("utf-16-le")
            if at == 44:
                raw = bytes((((b << 4) | (b >> 4)) & 0xFF) ^ 0xA5 for b in raw)
            struct.pack_into("<HH", fixed, at, 94 + len(data), len(text))
            data += raw
        for at in (78, 82, 86):
            struct.pack_into("<HH", fixed, at, 94 + len(data), 0)
        struct.pack_into("<I", fixed, 0, 94 + len(data))
        self.send(0x10, bytes(fixed) + data)
        return self.read_message()

    def batch(self, sql, descriptor=0):
        self.send(0x01, all_headers(descriptor) + sql.encode("utf-16-le"))

    def rpc(self, name, params, descriptor=0):
        """params: (name, status, type info and value bytes)."""
        body = all_headers(descriptor)
        if isinstance(name, int):
            body += struct.pack("<HH", 0xFFFF, name)
        else:
            body += struct.pack("<H", len(name)) + name.encode("utf-16-le")
        body += struct.pack("<H", 0)
        for pname, status, data in params:
            body += bytes([len(pname)]) + pname.encode("utf-16-le") + bytes([status]) + data
        self.send(0x03, body)


def all_headers(descriptor):
    return struct.pack("<IIHQI", 22, 18, 2, descriptor, 1)


def nvarchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<BH", 0xE7, 8000) + COLLATION + struct.pack("<H", len(data)) + data


def intn(value):
    return b"\x26\x04" + (b"\x00" if value is None else b"\x04" + struct.pack("<i", value))


COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])


def tokens_of(payload):
    """The token bytes of a response, with the status of each DONE."""
    out = []
    i = 0
    while i < len(payload):
        token = payload[i]
        if token in (0xFD, 0xFE, 0xFF):
            out.append((token, struct.unpack("<H", payload[i + 1:i + 3])[0]))
            i += 13
        elif token in (0xAA, 0xAB, 0xAD, 0xE3):
            length = struct.unpack("<H", payload[i + 1:i + 3])[0]
            out.append((token, payload[i + 3:i + 3 + length]))
            i += 3 + length
        else:
            out.append((token, None))  # stop at anything else: results are not parsed here
            break
    return out


class ProtocolTests(unittest.TestCase):
    def setUp(self):
        self.server = None

    def tearDown(self):
        for c in RawClient.open_clients:
            c.sock.close()
        RawClient.open_clients.clear()
        if self.server:
            self.server.stop()

    def start(self, *args):
        self.server = Server(*args)
        return self.server

    def test_attention_ends_waitfor_before_the_delay(self):
        server = self.start()
        c = RawClient(server.port)
        c.login()
        c.batch("WAITFOR DELAY '00:00:10'; SELECT 1 AS after_the_wait")
        time.sleep(0.2)
        c.send(0x06, b"")
        response = tokens_of(c.read_message())
        # The only answer is the acknowledgement: the SELECT behind the wait never ran.
        self.assertEqual(response, [(0xFD, 0x20)])
        c.batch("SELECT 2")
        self.assertEqual(c.read_message()[0], 0x81)  # the connection goes on

    def test_attention_stops_a_long_result(self):
        server = self.start()
        c = RawClient(server.port)
        c.login()
        c.batch("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000000) SELECT x FROM n")
        header, first = c.read_packet()
        self.assertEqual(first[0], 0x81)
        c.send(0x06, b"")
        rest = c.read_message()
        # the response ends with the acknowledgement, long before five million rows
        self.assertEqual(rest[-13:-10], bytes([0xFD, 0x20, 0x00]))
        self.assertLess(len(rest), 5000000)
        c.batch("SELECT 2")
        self.assertEqual(c.read_message()[0], 0x81)

    def test_attention_after_the_response_is_still_acknowledged(self):
        server = self.start()
        c = RawClient(server.port)
        c.login()
        c.batch("SET NOCOUNT ON")
        c.read_message()
        c.send(0x06, b"")
        self.assertEqual(tokens_of(c.read_message()), [(0xFD, 0x20)])

    def test_server_version_caps_the_login(self):
        server = self.start("--tds-version", "7.1")
        c = RawClient(server.port)
        ack = [body for token, body in tokens_of(c.login()) if token == 0xAD][0]
        self.assertEqual(struct.unpack(">I", ack[1:5])[0], 0x71000001)

    def test_login_failure_and_request_log(self):
        server = self.start()
        c = RawClient(server.port)
        response = tokens_of(c.login(password="not-it"))
        error = response[0][1]
        number, state, severity = struct.unpack("<IBB", error[:6])
        self.assertEqual((response[0][0], number, severity), (0xAA, 18456, 14))
        self.assertEqual(response[-1], (0xFD, 0x02))
        c = RawClient(server.port)
        c.login()
        c.batch("SELECT N'logged'")
        c.read_message()
        with open(server.log) as f:
            log = f.read()
        self.assertIn('"type":"batch","text":"SELECT N\'logged\'"', log)
        self.assertNotIn("not-it", log)

    def test_raw_reply_split_into_small_packets(self):
        script = tempfile.NamedTemporaryFile("w", suffix=".raw", delete=False)
        script.write("login\nread\npayload 3\nreply FD 00 00 C1 00 05 00 00 00 00 00 00 00\n")
        script.close()
        server = self.start("--raw", script.name)
        c = RawClient(server.port)
        c.login()
        c.batch("SELECT 1")
        sizes = []
        payload = b""
        while True:
            header, body = c.read_packet()
            sizes.append(len(body))
            payload += body
            if header[1] & 1:
                break
        self.assertEqual(sizes, [3, 3, 3, 3, 1])
        self.assertEqual(payload, bytes.fromhex("FD0000C10005000000000000 00".replace(" ", "")))
        os.unlink(script.name)

    def test_raw_close_after_bytes(self):
        script = tempfile.NamedTemporaryFile("w", suffix=".raw", delete=False)
        script.write("login\nread\nclose-after 5\nreply 81 01 00 00 00 00 00 00 00 38 01 61\n")
        script.close()
        server = self.start("--raw", script.name)
        c = RawClient(server.port)
        c.login()
        c.batch("SELECT 1")
        with self.assertRaises(ConnectionError) as e:
            c.read_message()
        self.assertIn("closed after 5 bytes", str(e.exception))
        os.unlink(script.name)

    def test_random_messages_never_bring_the_server_down(self):
        server = self.start()
        rng = random.Random(4)
        for i in range(150):
            c = RawClient(server.port)
            if i % 2:
                c.login()
            kind = rng.choice([0x01, 0x03, 0x0E, 0x10, 0x12, 0x07, 0x06, 0x55])
            payload = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300)))
            if kind == 0x10 and len(payload) > 94:
                payload = struct.pack("<I", len(payload)) + payload[4:]
            c.send(kind, payload)
            c.sock.settimeout(5)
            try:
                c.sock.recv(65536)
            except (socket.timeout, ConnectionError):
                pass
            c.sock.close()
        RawClient.open_clients.clear()
        d = RawClient(server.port)
        self.assertEqual(tokens_of(d.login())[-1], (0xFD, 0x00))

    def test_malformed_request_closes_only_that_connection(self):
        server = self.start()
        c = RawClient(server.port)
        c.login()
        c.sock.sendall(struct.pack(">BBHHBB", 0x01, 1, 4, 0, 1, 0))  # length below the header
        self.assertEqual(c.sock.recv(10), b"")
        d = RawClient(server.port)
        self.assertEqual(tokens_of(d.login())[-1], (0xFD, 0x00))


    def test_rpc_output_parameter_return_status_and_doneproc(self):
        server = self.start()
        c = RawClient(server.port)
        c.login()
        for proc in ("sp_executesql", 10):  # by name and by procedure id
            c.rpc(proc, [("", 0, nvarchar("SELECT @o = @a * 2; SELECT @a AS a")),
                         ("", 0, nvarchar("@a int, @o int OUTPUT")),
                         ("@a", 0, intn(21)), ("@o", 1, intn(None))])
            reply = c.read_message()
            # a result with one row, then RETURNSTATUS 0, RETURNVALUE @o = 42 (INTN), DONEPROC
            tail = (b"\x79" + struct.pack("<i", 0) + b"\xac" + struct.pack("<H", 3) + b"\x02" +
                    "@o".encode("utf-16-le") + b"\x01" + struct.pack("<IH", 0, 1) + b"\x26\x04\x04" +
                    struct.pack("<i", 42) + b"\xfe" + struct.pack("<HHQ", 0, 0, 0))
            self.assertTrue(reply.endswith(tail), reply.hex())
            self.assertIn(b"\xff\x11\x00", reply)  # DONEINPROC with count and more bits
        c.rpc("no_such_proc", [])
        reply = c.read_message()
        self.assertIn("Could not find stored procedure 'no_such_proc'".encode("utf-16-le"), reply)
        self.assertEqual(reply[-13:-10], b"\xfe\x02\x00")
        with open(server.log) as f:
            log = f.read()
        self.assertIn("sp_executesql (id 10)", log)
        self.assertIn("@a int = 21, @o int = NULL OUTPUT", log)

    def test_browse_mode_tabname_colinfo_and_hidden_keys(self):
        # SET NO_BROWSETABLE ON: the key columns the SELECT leaves out are appended to COLMETADATA,
        # then TABNAME names the table and COLINFO gives each column's table, status and base name.
        server = self.start()
        utf16 = lambda text: text.encode("utf-16-le")
        colinfo = (b"\x01\x01\x20" + bytes([4]) + utf16("note") +  # different name: note AS n
                   b"\x02\x00\x04" +                                 # an expression
                   b"\x03\x01\x18\x04\x01\x18")                      # hidden key columns id, part
        colinfo = b"\xa5" + struct.pack("<H", len(colinfo)) + colinfo
        for version, tabname in [(TDS74, b"\x01" + struct.pack("<H", 2) + utf16("bt")),  # parts of a name
                                 (0x70000000, struct.pack("<H", 2) + utf16("bt"))]:     # one text
            with self.subTest(version=hex(version)):
                tabname = b"\xa4" + struct.pack("<H", len(tabname)) + tabname
                c = RawClient(server.port)
                c.login(version)
                headers = all_headers(0) if version >= TDS74 else b""
                c.send(0x01, headers + utf16("IF OBJECT_ID('bt') IS NULL CREATE TABLE bt (id int NOT NULL, "
                                              "part nchar(2) NOT NULL, note nvarchar(10), PRIMARY KEY (id, part))"))
                c.read_message()
                c.send(0x01, headers + utf16("INSERT INTO bt VALUES (%d, 'a', 'x')" % (version & 0xFF)))
                c.read_message()
                c.send(0x01, headers + utf16("SET NO_BROWSETABLE ON; SELECT note AS n, 1 + 1 FROM bt WHERE id > 0"))
                reply = c.read_message()
                self.assertIn(tabname + colinfo, reply, reply.hex())
                self.assertEqual(reply[reply.index(b"\x81"):][:3], b"\x81\x04\x00")  # two selected, two hidden
                c.send(0x01, headers + utf16("SET NO_BROWSETABLE OFF; SELECT note AS n, 1 + 1 FROM bt WHERE id > 0"))
                reply = c.read_message()
                self.assertNotIn(tabname, reply)
                self.assertEqual(reply[reply.index(b"\x81"):][:3], b"\x81\x02\x00")

    def test_table_valued_parameters(self):
        # A TVP (0xF3): type name, column metadata, an ordering hint, rows; the statement reads it as a table.
        server = self.start()
        c = RawClient(server.port)
        c.login()
        c.batch("CREATE TYPE dbo.pairs AS TABLE (a int NOT NULL, b nvarchar(10), c int DEFAULT 7)")
        c.read_message()
        utf16 = lambda text: text.encode("utf-16-le")
        b_varchar = lambda text: bytes([len(text)]) + utf16(text)

        def tvp(rows):
            meta = b"\xf3" + b_varchar("") + b_varchar("dbo") + b_varchar("pairs")
            if rows is None:
                return meta + b"\xff\xff" + b"\x00" + b"\x00"  # a NULL table: no columns, no rows
            meta += struct.pack("<H", 3)
            meta += struct.pack("<IH", 0, 0) + b"\x26\x04" + b"\x00"                                # a int
            meta += struct.pack("<IH", 0, 1) + b"\xe7" + struct.pack("<H", 20) + COLLATION + b"\x00"  # b nvarchar(10)
            meta += struct.pack("<IH", 0, 0x200) + b"\x26\x04" + b"\x00"                            # c: its default
            meta += b"\x10" + struct.pack("<HHB", 1, 1, 1) + b"\x00"  # TVP_ORDER_UNIQUE on a, then TVP_END
            data = b""
            for a, b in rows:
                value = b"\xff\xff" if b is None else struct.pack("<H", len(utf16(b))) + utf16(b)
                data += b"\x01" + b"\x04" + struct.pack("<i", a) + value
            return meta + data + b"\x00"

        sql = "SELECT a, b, c FROM @rows ORDER BY a; SELECT count(*) AS n FROM @rows"
        c.rpc("sp_executesql", [("", 0, nvarchar(sql)), ("", 0, nvarchar("@rows dbo.pairs READONLY")),
                                ("@rows", 0, tvp([(2, "two"), (1, "one"), (3, None)]))])
        reply = c.read_message()
        self.assertNotIn(0xAA, [t for t, _ in tokens_of(reply)])
        self.assertLess(reply.index(utf16("one")), reply.index(utf16("two")))  # ordered by the statement
        # a as int NOT NULL, b as nvarchar, c from the type's default (INTN)
        self.assertIn(b"\xd1" + struct.pack("<iH", 1, 6) + utf16("one") + b"\x04" + struct.pack("<i", 7), reply)
        self.assertIn(b"\xff\x11\x00\xc1\x00" + struct.pack("<Q", 3), reply)  # DONEINPROC: three rows
        # A NULL table is an empty one; the temporary tables are gone after each call.
        c.rpc("sp_executesql", [("", 0, nvarchar(sql)), ("", 0, nvarchar("@rows dbo.pairs READONLY")), ("@rows", 0, tvp(None))])
        reply = c.read_message()
        self.assertNotIn(0xAA, [t for t, _ in tokens_of(reply)])
        self.assertIn(struct.pack("<i", 0), reply)
        c.batch("SELECT count(*) FROM temp.sqlite_master WHERE name LIKE '#tvp%'")
        self.assertIn(b"\xd1\x04" + struct.pack("<i", 0), c.read_message())
        # A procedure's table-valued parameter, by RPC name.
        c.batch("CREATE PROCEDURE pair_sum @rows pairs READONLY AS SELECT sum(a) * 10 AS total FROM @rows")
        c.read_message()
        c.rpc("pair_sum", [("@rows", 0, tvp([(2, "two"), (4, None)]))])
        self.assertIn(b"\xd1\x04" + struct.pack("<i", 60), c.read_message())
        errors = [("@rows dbo.pairs", "must be declared with the READONLY option"),
                  ("@rows int", "Operand type clash: table type is incompatible with int")]
        for declaration, text in errors:
            c.rpc("sp_executesql", [("", 0, nvarchar(sql)), ("", 0, nvarchar(declaration)), ("@rows", 0, tvp([(1, "x")]))])
            self.assertIn(utf16(text), c.read_message())
        with open(server.log) as f:
            self.assertIn("@rows table dbo.pairs (3 rows)", f.read())

    def test_transaction_descriptor_from_envchange_expected_in_all_headers(self):
        server = self.start()
        c = RawClient(server.port)
        c.login()
        c.batch("CREATE TABLE t (a int)")
        c.read_message()
        c.batch("BEGIN TRAN")
        env = [v for t, v in tokens_of(c.read_message()) if t == 0xE3]
        self.assertEqual(env[0][:2], b"\x08\x08")  # begin transaction, 8-byte descriptor
        descriptor = struct.unpack("<Q", env[0][2:10])[0]
        c.batch("INSERT INTO t VALUES (1)")  # the old descriptor (none) is refused
        self.assertIn("not the session's current one".encode("utf-16-le"), c.read_message())
        c.batch("INSERT INTO t VALUES (1)", descriptor)
        self.assertEqual(tokens_of(c.read_message())[-1], (0xFD, 0x14))  # count, in transaction
        # transaction manager: save point, rollback to it, commit (names: a byte length and UTF-16)
        c.send(0x0E, all_headers(descriptor) + struct.pack("<HB", 9, 4) + "s1".encode("utf-16-le"))
        c.read_message()
        c.batch("INSERT INTO t VALUES (2)", descriptor)
        c.read_message()
        c.send(0x0E, all_headers(descriptor) + struct.pack("<HB", 8, 4) + "s1".encode("utf-16-le") + b"\x00")
        c.read_message()
        c.send(0x0E, all_headers(descriptor) + struct.pack("<HBB", 7, 0, 0))
        env = [v for t, v in tokens_of(c.read_message()) if t == 0xE3]
        self.assertEqual(env[0], b"\x09\x00\x08" + struct.pack("<Q", descriptor))
        c.batch("SELECT a FROM t")
        self.assertIn(b"\xfd\x10\x00\xc1\x00\x01", c.read_message())  # one row: the rolled-back one is gone
        c.send(0x0E, all_headers(0) + struct.pack("<HB", 5, 4) + b"\x00")  # begin, serializable
        env = [v for t, v in tokens_of(c.read_message()) if t == 0xE3]
        self.assertEqual(env[0][:2], b"\x08\x08")


class LifeCycleTests(unittest.TestCase):
    def test_server_ends_with_its_parent(self):
        d = tempfile.TemporaryDirectory()
        pid_file = os.path.join(d.name, "pid")
        port_file = os.path.join(d.name, "port")
        parent = subprocess.Popen(["/bin/sh", "-c", '"$0" --port-file "$1" & echo $! > "$2"; wait',
                                   test_clients.SERVER, port_file, pid_file])
        for _ in range(300):
            if os.path.exists(port_file) and os.path.exists(pid_file):
                break
            time.sleep(0.05)
        with open(pid_file) as f:
            pid = int(f.read())
        parent.kill()
        parent.wait()
        for _ in range(300):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split(")")[1].split()[0] == "Z":
                    break  # ended; only its entry is left for init to reap
            time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
            self.fail("the server outlived its parent")
        d.cleanup()


if __name__ == "__main__":
    test_clients.SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
