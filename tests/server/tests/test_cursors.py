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
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import test_clients  # noqa: E402
from test_clients import Server, connect, odbc_environment  # noqa: E402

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
        for i in range(1, 8):
            self.con.execute("INSERT INTO %s VALUES (?, ?)" % self.table, i, "n%d" % i)
        self.statements = []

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

    def requests(self, procedure):
        with open(self.server.log) as f:
            lines = [json.loads(line)["text"] for line in f]
        return [line for line in lines if line.startswith(procedure + " ")]

    def test_scrolling_keyset_and_static_cursors(self):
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
        opens = self.requests("sp_cursoropen")
        self.assertEqual(len(opens), 4, opens)
        self.assertEqual(len(self.requests("sp_cursorclose")), 4)


if __name__ == "__main__":
    test_clients.SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
