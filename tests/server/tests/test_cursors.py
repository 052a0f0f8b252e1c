#!/usr/bin/python3
"""Server cursors of the TDS test server, checked by an independent client:
FreeTDS's ODBC driver opens a server cursor (sp_cursoropen, sp_cursorfetch,
sp_cursor, sp_cursorclose) when the application asks for a scrollable cursor
or for a concurrency other than read-only. pyodbc cannot ask for one, so the
tests call unixODBC's C interface through ctypes.

usage: test_cursors.py <path of tds-test-server>
"""
import ctypes
import json
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import test_clients  # noqa: E402
from test_clients import Server, connect, odbc_environment  # noqa: E402
from test_protocol import RawClient, all_headers, intn, nvarchar  # noqa: E402

SQL_NO_DATA = 100
# statement attributes and their values
SQL_ATTR_CONCURRENCY, SQL_ATTR_CURSOR_TYPE, SQL_ATTR_ROW_ARRAY_SIZE, SQL_ATTR_ROW_STATUS_PTR = 7, 6, 27, 25
SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC, SQL_CURSOR_STATIC = 0, 1, 2, 3
SQL_CONCUR_READ_ONLY, SQL_CONCUR_LOCK, SQL_CONCUR_ROWVER, SQL_CONCUR_VALUES = 1, 2, 3, 4
SQL_FETCH_NEXT, SQL_FETCH_FIRST, SQL_FETCH_LAST, SQL_FETCH_PRIOR, SQL_FETCH_ABSOLUTE, SQL_FETCH_RELATIVE = 1, 2, 3, 4, 5, 6
SQL_REFRESH, SQL_UPDATE, SQL_DELETE = 1, 2, 3
SQL_ROW_SUCCESS, SQL_ROW_DELETED = 0, 1

odbc = ctypes.CDLL("libodbc.so.2")
H = ctypes.c_void_p
odbc.SQLFetchScroll.argtypes = [H, ctypes.c_short, ctypes.c_long]
odbc.SQLSetPos.argtypes = [H, ctypes.c_ulong, ctypes.c_ushort, ctypes.c_ushort]
odbc.SQLSetStmtAttr.argtypes = [H, ctypes.c_int, H, ctypes.c_int]
odbc.SQLBindCol.argtypes = [H, ctypes.c_ushort, ctypes.c_short, H, ctypes.c_long, H]
odbc.SQLExecDirect.argtypes = [H, ctypes.c_char_p, ctypes.c_int]
odbc.SQLBindParameter.argtypes = [H, ctypes.c_ushort, ctypes.c_short, ctypes.c_short, ctypes.c_short, ctypes.c_ulong,
                                  ctypes.c_short, H, ctypes.c_long, H]


class Statement:
    """A statement handle of a tdsodbc connection with the given cursor type
    and concurrency; the columns id (int) and name (text) are bound for
    rowsets of `rows` rows."""

    def __init__(self, port, cursor_type, concurrency, rows=1):
        self.env, self.dbc, self.stmt = H(), H(), H()
        self.check(odbc.SQLAllocHandle(1, None, ctypes.byref(self.env)), "env")
        self.check(odbc.SQLSetEnvAttr(self.env, 200, H(3), 0), "version")
        self.check(odbc.SQLAllocHandle(2, self.env, ctypes.byref(self.dbc)), "dbc")
        conn = ("DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;UID=%s;PWD=%s;DATABASE=tarnell;TDS_Version=7.4;"
                "ClientCharset=UTF-8" % (port, test_clients.USER, test_clients.PASSWORD)).encode()
        self.check(odbc.SQLDriverConnect(self.dbc, None, conn, -3, None, 0, None, 0), "connect", self.dbc, 2)
        self.check(odbc.SQLAllocHandle(3, self.dbc, ctypes.byref(self.stmt)), "stmt")
        self.check(odbc.SQLSetStmtAttr(self.stmt, SQL_ATTR_CURSOR_TYPE, H(cursor_type), 0), "cursor type")
        self.check(odbc.SQLSetStmtAttr(self.stmt, SQL_ATTR_CONCURRENCY, H(concurrency), 0), "concurrency")
        self.check(odbc.SQLSetStmtAttr(self.stmt, SQL_ATTR_ROW_ARRAY_SIZE, H(rows), 0), "rowset size")
        self.status = (ctypes.c_ushort * rows)()
        self.check(odbc.SQLSetStmtAttr(self.stmt, SQL_ATTR_ROW_STATUS_PTR, ctypes.cast(self.status, H), 0), "status")
        self.ids = (ctypes.c_int * rows)()
        self.id_len = (ctypes.c_long * rows)()
        self.names = (ctypes.c_char * (41 * rows))()
        self.name_len = (ctypes.c_long * rows)()
        self.rows = rows

    def diagnostics(self, handle=None, kind=3):
        state, msg = ctypes.create_string_buffer(6), ctypes.create_string_buffer(1024)
        native, length = ctypes.c_int(), ctypes.c_short()
        out, i = [], 1
        while odbc.SQLGetDiagRec(kind, handle or self.stmt, i, state, ctypes.byref(native), msg, 1024,
                                 ctypes.byref(length)) in (0, 1):
            out.append((state.value.decode(), native.value, msg.value.decode()))
            i += 1
        return out

    def check(self, rc, what, handle=None, kind=3):
        if rc not in (0, 1, SQL_NO_DATA):
            raise AssertionError("%s failed (%d): %s" % (what, rc, self.diagnostics(handle, kind) if handle or
                                                         (kind == 3 and self.stmt) else ""))
        return rc

    def execute(self, sql, bind=True):
        self.check(odbc.SQLExecDirect(self.stmt, sql.encode(), -3), "execute")
        if bind:
            self.check(odbc.SQLBindCol(self.stmt, 1, 4, ctypes.cast(self.ids, H), 4, ctypes.cast(self.id_len, H)), "bind id")
            self.check(odbc.SQLBindCol(self.stmt, 2, 1, ctypes.cast(self.names, H), 41, ctypes.cast(self.name_len, H)),
                       "bind name")

    def columns(self):
        n = ctypes.c_short()
        self.check(odbc.SQLNumResultCols(self.stmt, ctypes.byref(n)), "columns")
        return n.value

    def fetch(self, orientation=SQL_FETCH_NEXT, offset=0):
        """The rowset's (id, name, row status), or None at SQL_NO_DATA."""
        if self.check(odbc.SQLFetchScroll(self.stmt, orientation, offset), "fetch") == SQL_NO_DATA:
            return None
        return [(self.ids[i], self.name(i), self.status[i]) for i in range(self.rows) if self.status[i] != 3]

    def name(self, i):
        return bytes(self.names[41 * i:41 * i + 41]).split(b"\0")[0].decode()

    def set_name(self, i, text):
        data = text.encode()
        ctypes.memmove(ctypes.addressof(self.names) + 41 * i, data + b"\0", len(data) + 1)
        self.name_len[i] = len(data)

    def set_pos(self, row, operation):
        return odbc.SQLSetPos(self.stmt, row, operation, 0)

    def close(self):
        odbc.SQLFreeStmt(self.stmt, 0)  # SQL_CLOSE

    def free(self):
        odbc.SQLFreeHandle(3, self.stmt)
        odbc.SQLDisconnect(self.dbc)
        odbc.SQLFreeHandle(2, self.dbc)
        odbc.SQLFreeHandle(1, self.env)


class CursorTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        odbc_environment()
        cls.server = Server()
        cls.con = connect(cls.server.port)

    @classmethod
    def tearDownClass(cls):
        cls.con.close()
        cls.server.stop()

    def setUp(self):
        self.table = "cur_" + self._testMethodName[5:30]
        self.con.execute("CREATE TABLE %s (id int PRIMARY KEY, name nvarchar(20) NOT NULL)" % self.table)
        self.reset_rows()
        self.statements = []

    def reset_rows(self):
        self.con.execute("DELETE FROM %s" % self.table)
        for i in range(1, 8):
            self.con.execute("INSERT INTO %s VALUES (?, ?)" % self.table, i, "n%d" % i)

    def tearDown(self):
        for s in self.statements:
            s.free()

    def open(self, cursor_type, concurrency, rows=1, where=""):
        s = Statement(self.server.port, cursor_type, concurrency, rows)
        self.statements.append(s)
        s.execute("SELECT id, name FROM %s %s ORDER BY id" % (self.table, where))
        return s

    def rows(self):
        return [tuple(r) for r in self.con.execute("SELECT id, name FROM %s ORDER BY id" % self.table).fetchall()]

    def requests(self, procedure, mention=""):
        """The calls of a procedure in the request log that mention a text."""
        with open(self.server.log) as f:
            lines = [json.loads(line)["text"] for line in f]
        return [line for line in lines if line.startswith(procedure + " ") and mention in line]

    def test_scrolling_keyset_and_static_cursors(self):
        closed = len(self.requests("sp_cursorclose"))
        for cursor_type in (SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_STATIC):
            for concurrency in (SQL_CONCUR_READ_ONLY, SQL_CONCUR_VALUES):
                with self.subTest(cursor_type=cursor_type, concurrency=concurrency):
                    s = self.open(cursor_type, concurrency)
                    self.assertEqual(s.columns(), 2)  # ROWSTAT stays hidden
                    ids = lambda *fetch: [r[0] for r in s.fetch(*fetch)]
                    self.assertEqual(s.fetch(), [(1, "n1", SQL_ROW_SUCCESS)])
                    self.assertEqual(ids(SQL_FETCH_NEXT), [2])
                    self.assertEqual(ids(SQL_FETCH_LAST), [7])
                    self.assertEqual(ids(SQL_FETCH_PRIOR), [6])
                    self.assertEqual(ids(SQL_FETCH_ABSOLUTE, 3), [3])
                    self.assertEqual(ids(SQL_FETCH_RELATIVE, 2), [5])
                    self.assertEqual(ids(SQL_FETCH_RELATIVE, -4), [1])
                    self.assertEqual(ids(SQL_FETCH_ABSOLUTE, -2), [6])
                    self.assertEqual(ids(SQL_FETCH_FIRST), [1])
                    self.assertIsNone(s.fetch(SQL_FETCH_PRIOR))  # before the first row
                    self.assertEqual(ids(SQL_FETCH_NEXT), [1])
                    self.assertIsNone(s.fetch(SQL_FETCH_ABSOLUTE, 8))  # past the end
                    self.assertIsNone(s.fetch(SQL_FETCH_NEXT))
                    self.assertEqual(ids(SQL_FETCH_PRIOR), [7])
                    s.close()
        # scrollopt keyset or static, ccopt read-only or optimistic by values, both with ALLOW_DIRECT (0x2000)
        opens = [line.split(", int = ")[1:3] for line in self.requests("sp_cursoropen", self.table)]
        self.assertEqual(opens, [["1 OUTPUT", "8193 OUTPUT"], ["1 OUTPUT", "8200 OUTPUT"],
                                 ["8 OUTPUT", "8193 OUTPUT"], ["8 OUTPUT", "8200 OUTPUT"]])
        self.assertEqual(len(self.requests("sp_cursorclose")), closed + 4)


    def test_positioned_update_and_delete_reach_the_table(self):
        for cursor_type in (SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC):
            with self.subTest(cursor_type=cursor_type):
                self.reset_rows()
                s = self.open(cursor_type, SQL_CONCUR_VALUES, rows=3)
                self.assertEqual([r[0] for r in s.fetch(SQL_FETCH_ABSOLUTE, 2)], [2, 3, 4])
                s.set_name(1, "changed")
                s.check(s.set_pos(2, SQL_UPDATE), "update")  # the rowset's second row
                s.check(s.set_pos(3, SQL_DELETE), "delete")
                self.assertEqual(self.rows(), [(1, "n1"), (2, "n2"), (3, "changed"), (5, "n5"), (6, "n6"), (7, "n7")])
                s.close()
        # UPDATE at a position (0x21) of the rowset with the bound columns as named values
        updates = self.requests("sp_cursor", self.table)
        self.assertEqual(len(updates), 2, updates)
        self.assertTrue(all("int = 33, int = 2" in r and "@id int = 3, @name nvarchar(20) = 'changed'" in r for r in updates))

    def test_statement_with_markers_opens_a_parameterized_cursor(self):
        s = Statement(self.server.port, SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_VALUES, rows=3)
        self.statements.append(s)
        value, indicator = ctypes.c_int(4), ctypes.c_long(0)
        s.check(odbc.SQLBindParameter(s.stmt, 1, 1, 4, 4, 0, 0, ctypes.byref(value), 4, ctypes.byref(indicator)), "bind")
        for lowest, ids in ((4, [5, 6, 7]), (5, [6, 7])):
            value.value = lowest
            s.execute("SELECT id, name FROM %s WHERE id > ? ORDER BY id" % self.table)
            self.assertEqual([r[0] for r in s.fetch()], ids)
            s.close()
        # PARAMETERIZED_STMT | KEYSET, the statement with @P1, its declaration, then the value
        opens = self.requests("sp_cursoropen", self.table)
        self.assertIn("WHERE id > @P1 ORDER BY id', int = 4097 OUTPUT, int = 8200 OUTPUT, int = 0 OUTPUT, "
                      "ntext = '@P1 INT', int = 4", opens[0])

    def test_changes_by_others_as_each_kind_sees_them(self):
        kinds = {SQL_CURSOR_STATIC: ([1, 2, 3, 4, 5, 6, 7], "n2"), SQL_CURSOR_KEYSET_DRIVEN: ([1, 2, 3, None, 5, 6, 7], "other"),
                 SQL_CURSOR_DYNAMIC: ([1, 2, 3, 5, 6, 7, 8], "other")}
        for cursor_type, (ids, second) in kinds.items():
            with self.subTest(cursor_type=cursor_type):
                self.reset_rows()
                s = self.open(cursor_type, SQL_CONCUR_READ_ONLY, rows=10)
                self.assertEqual(len(s.fetch()), 7)
                self.con.execute("UPDATE %s SET name = N'other' WHERE id = 2" % self.table)
                self.con.execute("DELETE FROM %s WHERE id = 4" % self.table)
                self.con.execute("INSERT INTO %s VALUES (8, N'n8')" % self.table)
                rows = s.fetch(SQL_FETCH_FIRST)
                # a keyset row deleted by someone else comes back without values
                self.assertEqual([r[0] if s.id_len[i] != -1 else None for i, r in enumerate(rows)], ids)
                self.assertEqual(rows[1][1], second)
                s.close()

    def test_optimistic_concurrency_refuses_a_row_changed_since_the_fetch(self):
        s = self.open(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_VALUES)
        self.assertEqual(s.fetch(SQL_FETCH_ABSOLUTE, 5)[0][0], 5)
        self.con.execute("UPDATE %s SET name = N'other' WHERE id = 5" % self.table)
        s.set_name(0, "mine")
        self.assertEqual(s.set_pos(1, SQL_UPDATE), -1)
        self.assertIn(16934, [d[1] for d in s.diagnostics()])
        self.assertIn((5, "other"), self.rows())
        s.fetch(SQL_FETCH_RELATIVE, 0)  # read again, then the change goes through
        s.set_name(0, "mine")
        s.check(s.set_pos(1, SQL_UPDATE), "update")
        self.assertIn((5, "mine"), self.rows())


def utf16(text):
    return text.encode("utf-16-le")


def parse_tokens(p):
    """The tokens of a response of cursor procedures (int and nvarchar columns)."""
    out, cols, i = [], [], 0

    def u8():
        nonlocal i
        i += 1
        return p[i - 1]

    def take(fmt):
        nonlocal i
        v = struct.unpack_from("<" + fmt, p, i)
        i += struct.calcsize("<" + fmt)
        return v[0]

    def text(n):
        nonlocal i
        i += 2 * n
        return p[i - 2 * n:i].decode("utf-16-le")

    def value(kind):
        nonlocal i
        if kind == 0x38:
            return take("i")
        if kind == 0x26:
            n = u8()
            return None if n == 0 else take({1: "b", 2: "h", 4: "i", 8: "q"}[n])
        n = take("H")
        return None if n == 0xFFFF else text(n // 2)

    def typeinfo():
        nonlocal i
        kind = u8()
        if kind == 0x26:
            i += 1
        elif kind == 0xE7:
            i += 7
        return kind
    while i < len(p):
        token = u8()
        if token == 0x81:
            cols = []
            for _ in range(take("H")):
                i += 6
                kind = typeinfo()
                cols.append((text(u8()), kind))
            out.append(("colmetadata", [c[0] for c in cols]))
        elif token in (0xD1, 0xD2):
            nulls = 0
            if token == 0xD2:
                size = (len(cols) + 7) // 8
                nulls = int.from_bytes(p[i:i + size], "little")
                i += size
            out.append(("row", tuple(None if nulls >> k & 1 else value(kind) for k, (_, kind) in enumerate(cols))))
        elif token in (0xFD, 0xFE, 0xFF):
            status, _, count = struct.unpack_from("<HHQ", p, i)
            i += 12
            out.append(({0xFD: "done", 0xFE: "doneproc", 0xFF: "doneinproc"}[token], status, count))
        elif token == 0x79:
            out.append(("returnstatus", take("i")))
        elif token == 0xAC:
            i += 2
            name = text(u8())
            i += 7
            out.append(("returnvalue", name, value(typeinfo())))
        elif token in (0xAA, 0xAB):
            end = i + 2 + take("H")
            number = take("i")
            i += 2
            out.append(("error" if token == 0xAA else "info", number, text(take("H"))))
            i = end
        elif token == 0xA5:
            end = i + 2 + take("H")
            out.append(("colinfo", [tuple(p[k:k + 3]) for k in range(i, end, 3)]))
            i = end
        elif token in (0xA4, 0xE3):
            i += 2 + take("H")
        else:
            raise AssertionError("token %02x at %d: %s" % (token, i - 1, p.hex()))
    return out


def rows_of(tokens):
    return [t[1] for t in tokens if t[0] == "row"]


def returns_of(tokens):
    return [t[2] for t in tokens if t[0] == "returnvalue"]


def errors_of(tokens):
    return [t[1] for t in tokens if t[0] in ("error", "info")]


class RawCursorTests(unittest.TestCase):
    """The forms a driver may send that tdsodbc does not, over a raw socket."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        for c in RawClient.open_clients:
            c.sock.close()
        RawClient.open_clients.clear()
        cls.server.stop()

    def setUp(self):
        self.table = "raw_" + self._testMethodName[5:30]
        self.c = RawClient(self.server.port)
        self.c.login()
        self.batch("CREATE TABLE %s (id int PRIMARY KEY, name nvarchar(20)); "
                   "INSERT INTO %s VALUES (1, N'a'), (2, N'b'), (3, N'c')" % (self.table, self.table))

    def batch(self, sql):
        self.c.batch(sql)
        return parse_tokens(self.c.read_message())

    def call(self, proc, *params):
        self.c.rpc(proc, list(params))
        return parse_tokens(self.c.read_message())

    def open(self, scrollopt, ccopt, statement=None, *extra):
        reply = self.call(2, ("", 1, intn(None)), ("", 0, nvarchar(statement or "SELECT id, name FROM %s ORDER BY id" % self.table)),
                          ("", 1, intn(scrollopt)), ("", 1, intn(ccopt)), ("", 1, intn(0)), *extra)
        return reply, returns_of(reply)

    def fetch(self, handle, fetchtype, rownum=None, nrows=20):
        return self.call("sp_cursorfetch", ("", 0, intn(handle)), ("", 0, intn(fetchtype)),
                         ("", 0, intn(rownum)), ("", 0, intn(nrows)))

    def test_open_fetch_close_tokens(self):
        reply, (handle, scrollopt, ccopt, rowcount) = self.open(0x1, 0x4)
        # the result's description without rows, then the outputs
        self.assertEqual(reply[0], ("colmetadata", ["id", "name", "ROWSTAT"]))
        self.assertEqual(rows_of(reply), [])
        self.assertEqual([t[0] for t in reply[-6:]],
                         ["returnstatus", "returnvalue", "returnvalue", "returnvalue", "returnvalue", "doneproc"])
        self.assertNotEqual(handle, 0)
        self.assertEqual((scrollopt, ccopt, rowcount), (0x1, 0x4, 3))
        reply = self.fetch(handle, 0x2, nrows=2)
        self.assertEqual(reply[0], ("colmetadata", ["id", "name", "ROWSTAT"]))
        self.assertEqual(reply[1], ("colinfo", [(1, 1, 0x08), (2, 1, 0x00), (3, 0, 0x14)]))  # ROWSTAT hidden
        self.assertEqual(rows_of(reply), [(1, "a", 1), (2, "b", 1)])
        self.assertIn(("doneinproc", 0x11, 2), reply)
        # a row deleted by someone else is missing from the keyset: ROWSTAT 2
        other = RawClient(self.server.port)
        other.login()
        other.batch("DELETE FROM %s WHERE id = 2" % self.table)
        other.read_message()
        self.assertEqual(rows_of(self.fetch(handle, 0x1, nrows=3)), [(1, "a", 1), (None, None, 2), (3, "c", 1)])
        self.assertEqual(rows_of(self.fetch(handle, 0x8, nrows=1)), [(3, "c", 1)])            # LAST
        self.assertEqual(rows_of(self.fetch(handle, 0x4, nrows=1)), [(None, None, 2)])        # PREV
        self.assertEqual(rows_of(self.fetch(handle, 0x10, -3, 1)), [(1, "a", 1)])             # ABSOLUTE from the end
        self.assertEqual(rows_of(self.fetch(handle, 0x20, 2, 1)), [(3, "c", 1)])              # RELATIVE
        self.assertEqual(rows_of(self.fetch(handle, 0x40)), [(3, "c", 1)])                    # REFRESH
        reply = self.call(7, ("", 0, intn(handle)), ("", 0, intn(0x80)), ("", 1, intn(0)), ("", 1, intn(0)))
        self.assertEqual(returns_of(reply), [3, 3])                                          # INFO: position, rows
        self.assertEqual(rows_of(self.fetch(handle, 0x10, 4)), [])                            # past the end
        reply = self.call(7, ("", 0, intn(handle)), ("", 0, intn(0x80)), ("", 1, intn(0)), ("", 1, intn(0)))
        self.assertEqual(returns_of(reply), [-1, 3])
        # another database in use: the cursor still reads its own
        self.batch("USE master")
        self.assertEqual(rows_of(self.fetch(handle, 0x10, 1, 1)), [(1, "a", 1)])
        self.batch("USE tarnell")
        reply = self.call("sp_cursoroption", ("", 0, intn(handle)), ("", 0, intn(4)), ("", 1, intn(0)))
        self.assertEqual(returns_of(reply), [0x1])
        self.assertEqual(self.call(9, ("", 0, intn(handle)))[-2:], [("returnstatus", 0), ("doneproc", 0, 0)])
        self.assertEqual(errors_of(self.fetch(handle, 0x2)), [16945])
        # resetting the connection closes its cursors
        _, (handle, *_) = self.open(0x1, 0x1)
        payload = all_headers(0) + utf16("SELECT 1")
        self.c.sock.sendall(struct.pack(">BBHHBB", 0x01, 0x09, len(payload) + 8, 0, 1, 0) + payload)
        self.c.read_message()
        self.assertEqual(errors_of(self.fetch(handle, 0x2)), [16945])

    def test_parameterized_and_prepared_opens(self):
        select = "SELECT id, name FROM %s WHERE id > @lo ORDER BY id" % self.table
        reply, outputs = self.open(0x1000 | 0x8, 0x1, select, ("", 0, nvarchar("@lo int")), ("@lo", 0, intn(1)))
        handle = outputs[0]
        self.assertEqual(outputs[1:], [0x8, 0x1, 2])  # static, read-only, two rows
        self.assertEqual(rows_of(self.fetch(handle, 0x2)), [(2, "b", 1), (3, "c", 1)])
        # the rows of a static cursor stay as they were at open
        self.batch("UPDATE %s SET name = N'changed' WHERE id = 2" % self.table)
        self.assertEqual(rows_of(self.fetch(handle, 0x1, nrows=1)), [(2, "b", 1)])
        # prepared and executed at once (dynamic: the count is -1), then executed again
        reply = self.call(5, ("", 1, intn(None)), ("", 1, intn(None)), ("", 0, nvarchar("@lo int")),
                          ("", 0, nvarchar(select)), ("", 1, intn(0x2)), ("", 1, intn(0x4)), ("", 1, intn(0)),
                          ("@lo", 0, intn(2)))
        prepared, cursor, scrollopt, ccopt, rowcount = returns_of(reply)
        self.assertEqual((scrollopt, ccopt, rowcount), (0x2, 0x4, -1))
        self.assertEqual(rows_of(self.fetch(cursor, 0x2)), [(3, "c", 1)])
        self.batch("INSERT INTO %s VALUES (4, N'd')" % self.table)
        self.assertEqual(rows_of(self.fetch(cursor, 0x1)), [(3, "c", 1), (4, "d", 1)])  # dynamic: sees the insert
        reply = self.call(4, ("", 0, intn(prepared)), ("", 1, intn(None)), ("", 1, intn(0x1)), ("", 1, intn(0x1)),
                          ("", 1, intn(0)), ("@lo", 0, intn(0)))
        again, scrollopt, ccopt, rowcount = returns_of(reply)
        self.assertNotIn(again, (0, cursor))
        self.assertEqual((scrollopt, ccopt, rowcount), (0x1, 0x1, 4))
        self.assertEqual(returns_of(self.call(6, ("", 0, intn(prepared)))), [])
        self.assertEqual(errors_of(self.call(6, ("", 0, intn(prepared)))), [8179])
        # a statement without rows runs directly: no cursor
        reply, outputs = self.open(0x1, 0x4, "UPDATE %s SET name = N'x' WHERE id = 1" % self.table)
        self.assertEqual(errors_of(reply), [16954])
        self.assertIn(("doneinproc", 0x11, 1), reply)
        self.assertEqual(outputs[0], 0)
        with open(self.server.log) as f:
            log = f.read()
        self.assertIn("sp_cursoropen (id 2) int = NULL OUTPUT, nvarchar(4000) = '%s', int = 4104 OUTPUT, int = 1 OUTPUT, "
                      "int = 0 OUTPUT, nvarchar(4000) = '@lo int', @lo int = 1" % select, log)

    def test_positioned_changes_by_text_and_their_errors(self):
        _, (handle, *_) = self.open(0x1, 0x8)
        self.fetch(handle, 0x2, nrows=2)
        reply = self.call(1, ("", 0, intn(handle)), ("", 0, intn(0x1)), ("", 0, intn(2)), ("", 0, nvarchar("")),
                          ("", 0, nvarchar("UPDATE %s SET name = N'zz'" % self.table)))
        self.assertIn(("doneinproc", 0x11, 1), reply)
        self.call(1, ("", 0, intn(handle)), ("", 0, intn(0x4)), ("", 0, intn(0)), ("", 0, nvarchar("")),
                  ("", 0, nvarchar("VALUES (9, N'new')")))
        reply = self.call(1, ("", 0, intn(handle)), ("", 0, intn(0x8)), ("", 0, intn(0)), ("", 0, nvarchar("")))
        self.assertEqual(rows_of(reply), [(1, "a", 1), (2, "zz", 1)])  # REFRESH: the buffer again
        # named values without the table parameter before them
        self.call(1, ("", 0, intn(handle)), ("", 0, intn(0x21)), ("", 0, intn(1)), ("@name", 0, nvarchar("aa")))
        self.assertEqual(rows_of(self.fetch(handle, 0x40)), [(1, "aa", 1), (2, "zz", 1)])
        self.batch("UPDATE %s SET name = N'a' WHERE id = 1" % self.table)
        self.fetch(handle, 0x40)
        self.assertEqual(rows_of(self.batch("SELECT id, name FROM %s ORDER BY id" % self.table)),
                         [(1, "a"), (2, "zz"), (3, "c"), (9, "new")])
        # optimistic concurrency: a row changed by someone else since the fetch is not deleted
        self.batch("UPDATE %s SET name = N'other' WHERE id = 1" % self.table)
        reply = self.call(1, ("", 0, intn(handle)), ("", 0, intn(0x2)), ("", 0, intn(1)), ("", 0, nvarchar("")))
        self.assertEqual(errors_of(reply), [16934])
        self.assertEqual(self.batch("SELECT COUNT(*) FROM %s WHERE id = 1" % self.table)[1], ("row", (1,)))
        self.assertEqual(errors_of(self.call(1, ("", 0, intn(handle)), ("", 0, intn(0x2)), ("", 0, intn(7)))), [16931])
        # read-only and forward-only cursors
        _, (readonly, *_) = self.open(0x8, 0x4)
        self.fetch(readonly, 0x2)
        self.assertEqual(errors_of(self.call(1, ("", 0, intn(readonly)), ("", 0, intn(0x2)), ("", 0, intn(1)))), [16929])
        _, (forward, *_) = self.open(0x4, 0x1)
        self.assertEqual(rows_of(self.fetch(forward, 0x2, nrows=1)), [(1, "other", 1)])
        self.assertEqual(errors_of(self.fetch(forward, 0x4)), [16911])


    def test_fast_forward_fetches_at_open_and_closes_at_the_end(self):
        # AUTO_FETCH: the open answers the first rows (@rowcount in: how many); AUTO_CLOSE: the fetch
        # that reaches the end closes the cursor and says so in the return status.
        reply = self.call(2, ("", 1, intn(None)), ("", 0, nvarchar("SELECT id, name FROM %s ORDER BY id" % self.table)),
                          ("", 1, intn(0x10 | 0x2000 | 0x4000)), ("", 1, intn(0x4)), ("", 1, intn(2)))
        handle, scrollopt, ccopt, rowcount = returns_of(reply)
        self.assertEqual(rows_of(reply), [(1, "a", 1), (2, "b", 1)])
        self.assertEqual((scrollopt, ccopt, rowcount), (0x10, 0x1, -1))  # fast-forward is read-only
        reply = self.fetch(handle, 0x2)
        self.assertEqual(rows_of(reply), [(3, "c", 1)])
        self.assertIn(("returnstatus", 0x10), reply)
        self.assertEqual(errors_of(self.fetch(handle, 0x2)), [16945])

    def test_cursor_over_a_join_is_static_and_read_only(self):
        self.batch("CREATE TABLE %s_more (id int, extra nvarchar(5)); INSERT INTO %s_more VALUES (1, N'x'), (3, N'y')"
                   % (self.table, self.table))
        _, (handle, scrollopt, ccopt, rowcount) = self.open(
            0x1, 0x4, "SELECT a.id, b.extra FROM %s a JOIN %s_more b ON a.id = b.id ORDER BY a.id" % (self.table, self.table))
        self.assertEqual((scrollopt, ccopt, rowcount), (0x8, 0x1, 2))
        # a kind the client accepts instead (CHECK_ACCEPTED_TYPES and the *_ACCEPTABLE bits): dynamic, read-only
        join = "SELECT a.id, b.extra FROM %s a JOIN %s_more b ON a.id = b.id ORDER BY a.id" % (self.table, self.table)
        _, (dynamic, *options) = self.open(0x38001, 0x4, join)
        self.assertEqual(options, [0x2, 0x1, -1])
        self.assertEqual(rows_of(self.fetch(dynamic, 0x2)), [(1, "x", 1), (3, "y", 1)])
        reply = self.fetch(handle, 0x2)
        self.assertEqual(rows_of(reply), [(1, "x", 1), (3, "y", 1)])
        self.assertEqual(reply[1], ("colinfo", [(1, 0, 0x04), (2, 0, 0x04), (3, 0, 0x14)]))
        self.assertEqual(errors_of(self.call(1, ("", 0, intn(handle)), ("", 0, intn(0x2)), ("", 0, intn(1)))), [16929])
        refreshed = self.call(1, ("", 0, intn(handle)), ("", 0, intn(0x8)), ("", 0, intn(2)), ("", 0, nvarchar("")))
        self.assertEqual(rows_of(refreshed), [(3, "y", 1)])

    def test_bad_calls_get_errors_and_the_connection_goes_on(self):
        _, (handle, *_) = self.open(0x1, 0x8)
        self.fetch(handle, 0x2, nrows=1)
        cases = [
            (2, [], 201),                                                           # no statement
            (2, [("", 1, intn(None)), ("", 0, intn(5))], 214),                      # a statement that is no text
            (2, [("", 1, intn(None)), ("", 0, nvarchar("SELECT FROM WHERE"))], 156),
            (2, [("", 1, intn(None)), ("", 0, nvarchar("SELECT * FROM no_such_table"))], 208),
            (2, [("", 1, intn(None)), ("", 0, nvarchar("SELECT id FROM %s WHERE id = @v" % self.table)),
                 ("", 1, intn(0x1001)), ("", 1, intn(1)), ("", 1, intn(0)), ("", 0, nvarchar("@v int"))], 8178),
            (7, [("", 0, intn(None)), ("", 0, intn(0x2))], 16945),
            (7, [("", 0, intn(handle)), ("", 0, intn(0x999))], 16902),
            (1, [("", 0, intn(handle)), ("", 0, intn(0x1)), ("", 0, intn(-5)), ("", 0, nvarchar("")),
                 ("@name", 0, nvarchar("x"))], 16931),
            (1, [("", 0, intn(handle)), ("", 0, intn(0x1)), ("", 0, intn(1)), ("", 0, nvarchar("")), ("", 0, intn(3))], 16930),
            (1, [("", 0, intn(handle)), ("", 0, intn(0x1)), ("", 0, intn(1)), ("", 0, nvarchar("")),
                 ("@no_such_column", 0, intn(3))], 207),
            (8, [("", 0, intn(handle)), ("", 0, intn(99)), ("", 0, intn(0))], 16902),
            (4, [("", 0, intn(12345)), ("", 1, intn(None))], 8179),
            (3, [("", 1, intn(None)), ("", 0, nvarchar("")), ("", 0, intn(1))], 214),
        ]
        for proc, params, number in cases:
            with self.subTest(proc=proc, number=number):
                self.assertIn(number, errors_of(self.call(proc, *params)))
        # extreme positions and counts are answered, not trusted
        self.assertEqual(rows_of(self.fetch(handle, 0x10, -2147483648, 2147483647)), [])  # before the first row
        self.assertEqual(rows_of(self.fetch(handle, 0x20, 2147483647, 2147483647)), [])   # after the last
        self.assertEqual(len(rows_of(self.fetch(handle, 0x1, None, 2147483647))), 3)
        self.assertEqual(rows_of(self.batch("SELECT 1")), [(1,)])

if __name__ == "__main__":
    test_clients.SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
