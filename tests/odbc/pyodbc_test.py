#!/usr/bin/python3
"""pyodbc (an independent ODBC application) through unixODBC to the built
driver and the bundled test server.

Usage: pyodbc_test.py <libTarnell.so> <tds-test-server>
"""
import datetime
import decimal
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

import pyodbc
from pyodbc_env import TestServer

DRIVER, SERVER = sys.argv[1], sys.argv[2]
USER, PASSWORD = "tarnell", "Tarnell-Test-1"
FREETDS_DRIVER = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"


class Environment(TestServer):
    """The test server on an ephemeral port and a private ODBC configuration."""

    def __init__(self):
        super().__init__()
        self.log = self.path("requests.log")
        self.start(SERVER, ["--log", self.log, "--db", "tarnell=:memory:", "--db", "other=:memory:"])
        with open(self.path("odbcinst.ini"), "w") as f:
            f.write("[Tarnell]\nDriver = %s\nThreading = 0\nDontDLClose = 1\n" % DRIVER)
            # FreeTDS's driver, an independent reader of the same catalog.
            f.write("[FreeTDS]\nDriver = %s\n" % FREETDS_DRIVER)
        with open(self.path("odbc.ini"), "w") as f:
            f.write("[Tarnell]\nDriver = Tarnell\nServer = 127.0.0.1\nPort = %d\n" % self.port)


ENV = None


def each_commit_mode(case, table, test, create=None, finish=lambda c: c.commit()):
    """Runs `test(connection, cursor)` once in autocommit and once in pyodbc's default
    manual commit, each on a connection of its own; `create` makes the table first,
    and the table is dropped whatever the test did."""
    for autocommit in (True, False):
        with case.subTest(autocommit=autocommit):
            c = pyodbc.connect("DSN=Tarnell;UID=%s;PWD=%s;Database=tarnell" % (USER, PASSWORD),
                               autocommit=autocommit)
            try:
                cur = c.cursor()
                if create:
                    cur.execute(create)
                test(c, cur)
                finish(c)
            finally:
                c.autocommit = True
                c.cursor().execute("DROP TABLE IF EXISTS " + table)
                c.close()


class PyodbcConnects(unittest.TestCase):
    def test_data_source_and_information(self):
        c = pyodbc.connect("DSN=Tarnell;UID=%s;PWD=%s;Database=other" % (USER, PASSWORD), timeout=30)
        try:
            self.assertEqual(c.getinfo(pyodbc.SQL_DBMS_NAME), "Microsoft SQL Server")
            self.assertEqual(c.getinfo(pyodbc.SQL_DATABASE_NAME), "other")
            self.assertEqual(c.getinfo(pyodbc.SQL_DATA_SOURCE_NAME), "Tarnell")
            self.assertEqual(c.getinfo(pyodbc.SQL_DRIVER_VER), "02.04.0900")
            self.assertEqual(c.getinfo(pyodbc.SQL_IDENTIFIER_QUOTE_CHAR), '"')
            self.assertEqual(c.getinfo(pyodbc.SQL_MAX_COLUMN_NAME_LEN), 128)
            self.assertEqual(c.timeout, 0)
        finally:
            c.close()

    def test_autocommit_and_transactions_without_statements(self):
        c = pyodbc.connect("DRIVER={Tarnell};Host=127.0.0.1;Port=%d;User ID=%s;Password={%s}"
                           % (ENV.port, USER, PASSWORD))
        try:
            self.assertFalse(c.autocommit)  # pyodbc switches it off after connecting
            c.commit()
            c.rollback()
            c.autocommit = True
            self.assertTrue(c.autocommit)
        finally:
            c.close()

    def test_description_names_columns_as_the_query_did(self):
        queries = [("SELECT 1 AS a, 2 AS a, 3 AS a, 4 AS user_id, 5 AS USER_ID",
                    ["a", "a", "a", "user_id", "USER_ID"]),
                   ("SELECT 1, 2", ["", ""])]
        drivers = ["DSN=Tarnell;UID=%s;PWD=%s" % (USER, PASSWORD)]
        if os.path.exists(FREETDS_DRIVER):  # an independent reader of the same results
            drivers.append("DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;UID=%s;PWD=%s;TDS_Version=7.4"
                           % (ENV.port, USER, PASSWORD))
        for text in drivers:
            for autocommit in (True, False):
                c = pyodbc.connect(text, autocommit=autocommit)
                try:
                    for sql, names in queries:
                        with self.subTest(driver=text[:12], autocommit=autocommit, sql=sql):
                            cur = c.cursor()
                            cur.execute(sql)
                            self.assertEqual([d[0] for d in cur.description], names)
                            self.assertEqual([list(r) for r in cur.fetchall()], [list(range(1, len(names) + 1))])
                            cur.close()
                finally:
                    c.close()

    def test_wrong_password_shows_the_servers_message(self):
        with self.assertRaises(pyodbc.Error) as caught:
            pyodbc.connect("DSN=Tarnell;UID=%s;PWD=not-the-secret" % USER)
        state, message = caught.exception.args
        self.assertEqual(state, "28000")
        self.assertIn("Login failed for user 'tarnell'. (18456)", message)
        self.assertNotIn("not-the-secret", message)


class PyodbcSessionSetUp(unittest.TestCase):
    """The session's set-up goes with its first request: in front of a batch, or alone
    before a parameterised statement or a transaction; nothing follows the login."""

    SET_UP = "SET NO_BROWSETABLE ON; SET TRANSACTION ISOLATION LEVEL SERIALIZABLE;"

    def session_requests(self, action):
        """The request log's (type, text) entries after the login while `action` runs."""
        with open(ENV.log) as f:
            start = len(f.readlines())
        action()
        with open(ENV.log) as f:
            entries = [json.loads(line) for line in f.readlines()[start:]]
        return [(e["type"], e["text"]) for e in entries if e["type"] not in ("prelogin", "login")]

    def test_set_up_goes_with_the_first_request(self):
        first = {"batch": ("SELECT 7 AS n", ()), "parameters": ("SELECT ? AS n", (7,))}
        for autocommit in (True, False):
            for kind, (sql, params) in first.items():
                with self.subTest(autocommit=autocommit, first=kind):
                    connections = []
                    connect = lambda: connections.append(pyodbc.connect(
                        "DSN=Tarnell;UID=%s;PWD=%s" % (USER, PASSWORD), autocommit=autocommit,
                        attrs_before={108: 8}))  # SQL_ATTR_TXN_ISOLATION: serializable
                    self.assertEqual(self.session_requests(connect), [])
                    c = connections[0]
                    try:
                        rows = []
                        requests = self.session_requests(
                            lambda: rows.append(c.cursor().execute(sql, *params).fetchone()[0]))
                        self.assertEqual(rows, [7])
                        # In front of a batch that runs alone; else on its own, first.
                        carried = kind == "batch" and autocommit
                        types = ([] if carried else ["batch"]) + ([] if autocommit else ["transaction"]) + \
                            ["rpc" if params else "batch"]
                        self.assertEqual([t for t, _ in requests], types)
                        # Alone, the set-up brings the user-name query along.
                        self.assertEqual(requests[0][1], self.SET_UP + " " + (
                            sql if carried else "set implicit_transactions off select USER_NAME()"))
                        self.assertTrue(all(self.SET_UP not in text for _, text in requests[1:]), requests)
                        # The user name the driver reports is the server's.
                        self.assertEqual(c.getinfo(pyodbc.SQL_USER_NAME), "dbo")
                        if not autocommit:
                            c.commit()
                    finally:
                        c.close()


class PyodbcStatements(unittest.TestCase):
    """Statements without parameters: every column type's Python value, further results, row counts."""

    # (declaration, literal, value pyodbc must give)
    COLUMNS = [
        ("bit", "1", True),
        ("tinyint", "200", 200),
        ("smallint", "-300", -300),
        ("bigint", "9000000000", 9000000000),
        ("real", "1.5", 1.5),
        ("float", "-2.25", -2.25),
        ("decimal(10,2)", "12345678.91", decimal.Decimal("12345678.91")),
        ("money", "-922337203685477.5808", decimal.Decimal("-922337203685477.5808")),
        ("smallmoney", "214748.3647", decimal.Decimal("214748.3647")),
        ("date", "'2024-02-29'", datetime.date(2024, 2, 29)),
        ("time(0)", "'13:14:15'", datetime.time(13, 14, 15)),
        ("time(7)", "'13:14:15.1234567'", datetime.time(13, 14, 15, 123456)),
        ("datetime2(3)", "'2024-02-29 13:14:15.123'", datetime.datetime(2024, 2, 29, 13, 14, 15, 123000)),
        ("datetime2(7)", "'2024-02-29 13:14:15.1234567'", datetime.datetime(2024, 2, 29, 13, 14, 15, 123456)),
        # A time stamp reads as the UTC time of the instant.
        ("datetimeoffset(2)", "'2024-02-29 01:14:15.12 +05:30'", datetime.datetime(2024, 2, 28, 19, 44, 15, 120000)),
        ("datetime", "'2024-02-29 13:14:15.123'", datetime.datetime(2024, 2, 29, 13, 14, 15, 123000)),
        ("smalldatetime", "'2024-02-29 13:14:00'", datetime.datetime(2024, 2, 29, 13, 14)),
        ("char(5)", "'ab'", "ab   "),
        ("varchar(10)", "'abc'", "abc"),
        ("text", "'long text'", "long text"),
        ("nvarchar(10)", "N'\u0436\u0437'", "\u0436\u0437"),
        ("ntext", "N'nt'", "nt"),
        ("xml", "'<a>1</a>'", "<a>1</a>"),
        ("binary(4)", "0x0102", b"\x01\x02\x00\x00"),
        ("varbinary(10)", "0x0A0B0C", b"\x0a\x0b\x0c"),
        ("image", "0xFF", b"\xff"),
        ("varchar(max)", "'" + "v" * 9000 + "'", "v" * 9000),
        ("nvarchar(max)", "N'nvm'", "nvm"),
        ("varbinary(max)", "0xABCD", b"\xab\xcd"),
    ]

    def setUp(self):
        self.c = pyodbc.connect("DSN=Tarnell;UID=%s;PWD=%s;Database=tarnell" % (USER, PASSWORD), autocommit=True)
        self.cur = self.c.cursor()

    def tearDown(self):
        self.cur.execute("DROP TABLE IF EXISTS every_type")
        self.c.close()

    def test_every_type_reads_as_its_python_value(self):
        names = ["c%d" % i for i in range(len(self.COLUMNS))]
        self.cur.execute("CREATE TABLE every_type (id int NOT NULL, %s)"
                         % ", ".join("%s %s" % (n, col[0]) for n, col in zip(names, self.COLUMNS)))
        self.cur.execute("INSERT INTO every_type VALUES (1, %s)" % ", ".join(col[1] for col in self.COLUMNS))
        self.assertEqual(self.cur.rowcount, 1)
        self.cur.execute("INSERT INTO every_type (id) VALUES (2)")
        rows = self.cur.execute("SELECT * FROM every_type ORDER BY id").fetchall()
        self.assertEqual([d[0] for d in self.cur.description], ["id"] + names)
        self.assertEqual(len(rows), 2)
        for (declaration, _, value), got, null in zip(self.COLUMNS, rows[0][1:], rows[1][1:]):
            self.assertEqual(got, value, declaration)
            self.assertEqual(type(got), type(value), declaration)
            self.assertIsNone(null, declaration)

    # (declaration, Python type, column size, decimal digits, nullable) of cursor.description
    DESCRIPTIONS = [
        ("money NOT NULL", decimal.Decimal, 19, 4, False),
        ("smallmoney NOT NULL", decimal.Decimal, 10, 4, False),
        ("money", decimal.Decimal, 19, 4, True),
        ("smallmoney", decimal.Decimal, 10, 4, True),
        ("decimal(38,38) NOT NULL", decimal.Decimal, 38, 38, False),
        ("numeric(5,2)", decimal.Decimal, 5, 2, True),
        ("int NOT NULL", int, 10, 0, False),
        ("bit", bool, 1, 0, True),
        ("float NOT NULL", float, 53, 0, False),
        ("real", float, 24, 0, True),
        ("datetime NOT NULL", datetime.datetime, 23, 3, False),
        ("datetime2(3)", datetime.datetime, 23, 3, True),
        ("time(3)", datetime.time, 12, 3, True),
        ("datetimeoffset(2)", datetime.datetime, 29, 2, True),
        ("date", datetime.date, 10, 0, True),
        ("varchar(max)", str, 2147483647, 0, True),
        ("nvarchar(max) NOT NULL", str, 1073741823, 0, False),
        ("nchar(5)", str, 5, 0, True),
        ("varbinary(max)", bytearray, 2147483647, 0, True),
        ("uniqueidentifier", str, 36, 0, True),
    ]

    def test_description_gives_type_size_digits_and_nullability(self):
        self.cur.execute("CREATE TABLE every_type (%s)" % ", ".join(
            "c%d %s" % (i, d[0]) for i, d in enumerate(self.DESCRIPTIONS)))
        self.cur.execute("SELECT * FROM every_type")
        for (declaration, *expected), got in zip(self.DESCRIPTIONS, self.cur.description):
            self.assertEqual((got[1], got[3], got[5], got[6]), tuple(expected), declaration)
            self.assertEqual(got[4], got[3], declaration)  # precision: the column size again

    def test_datetimeoffset_keeps_its_offset(self):
        self.cur.execute("CREATE TABLE every_type (dto datetimeoffset(7))")
        self.cur.execute("INSERT INTO every_type VALUES ('2024-02-29 23:59:59.1234567 -08:00')")
        # With an output converter pyodbc reads the value's bytes: SQL_SS_TIMESTAMPOFFSET_STRUCT,
        # the time at the offset and the offset.
        self.c.add_output_converter(pyodbc.SQL_TYPE_TIMESTAMP, lambda raw: struct.unpack("<6hI2h", raw))
        try:
            value = self.cur.execute("SELECT dto FROM every_type").fetchval()
        finally:
            self.c.clear_output_converters()
        self.assertEqual(value, (2024, 2, 29, 23, 59, 59, 123456700, -8, 0))
        self.assertEqual(self.cur.execute("SELECT dto FROM every_type").fetchval(),
                         datetime.datetime(2024, 3, 1, 7, 59, 59, 123456))

    def test_nextset_and_rowcount(self):
        self.cur.execute("CREATE TABLE every_type (n int)")
        self.cur.execute("INSERT INTO every_type VALUES (1), (2), (3)")
        self.assertEqual(self.cur.rowcount, 3)
        self.cur.execute("UPDATE every_type SET n = n + 1 WHERE n > 5")
        self.assertEqual(self.cur.rowcount, 0)
        self.cur.execute("SELECT n FROM every_type ORDER BY n; SELECT COUNT(*) AS c, MAX(n) AS m FROM every_type")
        self.assertEqual(self.cur.rowcount, -1)
        self.assertEqual([r[0] for r in self.cur.fetchall()], [1, 2, 3])
        self.assertTrue(self.cur.nextset())
        self.assertEqual([d[0] for d in self.cur.description], ["c", "m"])
        self.assertEqual(tuple(self.cur.fetchone()), (3, 3))
        self.assertFalse(self.cur.nextset())
        with self.assertRaises(pyodbc.Error) as caught:
            self.cur.execute("SELECT * FROM no_such_table")
        self.assertIn("no_such_table", caught.exception.args[1])
        self.assertEqual(self.cur.execute("SELECT 7").fetchval(), 7)

    def test_parameters_of_every_kind_round_trip(self):
        cases = [("bit", True), ("tinyint", 200), ("smallint", -300), ("int", -70000), ("bigint", 9000000000),
                 ("real", 1.5), ("float", -2.25), ("decimal(10,2)", decimal.Decimal("12345678.91")),
                 ("money", decimal.Decimal("-12.3456")), ("varchar(10)", "abc"), ("nvarchar(10)", "\u0436\u0437"),
                 ("varbinary(10)", b"\x0a\x0b"), ("varchar(max)", "v" * 9000), ("nvarchar(max)", "w" * 5000),
                 ("varbinary(max)", b"\x01" * 9000)]
        self.cur.execute("CREATE TABLE every_type (id int, %s)"
                         % ", ".join("c%d %s" % (i, c[0]) for i, c in enumerate(cases)))
        values = [c[1] for c in cases]
        self.cur.execute("INSERT INTO every_type VALUES (?, %s)" % ", ".join("?" * len(cases)), 1, *values)
        self.cur.execute("INSERT INTO every_type (id, c0, c9) VALUES (?, ?, ?)", 2, None, None)
        row = self.cur.execute("SELECT * FROM every_type WHERE id = ? AND c9 = ?", 1, "abc").fetchone()
        self.assertEqual(list(row)[1:], values)
        row = self.cur.execute("SELECT c0, c9 FROM every_type WHERE id = ?", 2).fetchone()
        self.assertEqual(tuple(row), (None, None))

    def requests_during(self, action):
        """The request log's (type, text) entries of this test's session while `action` runs."""
        with open(ENV.log) as f:
            start = len(f.readlines())
        action()
        with open(ENV.log) as f:
            entries = [json.loads(line) for line in f.readlines()[start:]]
        return [(e["type"], e["text"]) for e in entries if e["type"] in ("rpc", "batch")]

    def test_fast_executemany_takes_the_described_types(self):
        # pyodbc binds every column by SQLDescribeParam here, Nones included.
        self.cur.execute("CREATE TABLE every_type (n int, d date, m decimal(10,2), b varbinary(10), s nvarchar(5))")
        self.cur.fast_executemany = True
        rows = [(1, datetime.date(2024, 2, 29), decimal.Decimal("12.34"), b"\x01\x02", "ab"),
                (2, None, None, None, None)]
        self.cur.executemany("INSERT INTO every_type VALUES (?, ?, ?, ?, ?)", rows)
        got = self.cur.execute("SELECT n, d, m, b, s FROM every_type ORDER BY n").fetchall()
        self.assertEqual([tuple(r) for r in got], rows)

    def test_executemany_with_and_without_fast_executemany(self):
        self.cur.execute("CREATE TABLE every_type (n int, s nvarchar(20))")
        slow = self.requests_during(lambda: self.cur.executemany(
            "INSERT INTO every_type VALUES (?, ?)", [(i, "s%d" % i) for i in range(5)]))
        # The INSERT prepared on the server once, then one execution per row.
        self.assertEqual([text.split(" ")[0] for _, text in slow], ["sp_prepare"] + ["sp_execute"] * 5)
        # A parameter array: 2000 parameters per batch at most, the rows
        # shared out evenly, so 1500 rows of two go as two batches of 750,
        # each one execution of one prepared statement. (A new
        # cursor: pyodbc sizes its buffers by SQLDescribeParam, which on the
        # first one still answers the sizes it bound for the short texts.)
        self.cur = self.c.cursor()
        self.cur.fast_executemany = True
        fast = self.requests_during(lambda: self.cur.executemany(
            "INSERT INTO every_type VALUES (?, ?)", [(i, "f%04d" % i) for i in range(5, 1505)]))
        executions = [text for kind, text in fast if kind == "rpc" and text.startswith("sp_execute ")]
        self.assertEqual(len(executions), 2, fast)
        self.assertIn("'f0754'", executions[0])
        self.assertIn("'f1504'", executions[1])
        self.assertNotIn("'f0755'", executions[0])
        self.assertEqual([text.split(" ")[0] for kind, text in fast if kind == "rpc"].count("sp_prepare"), 1, fast)
        rows = self.cur.execute("SELECT n, s FROM every_type ORDER BY n").fetchall()
        self.assertEqual([tuple(r) for r in rows], [(i, ("s%d" if i < 5 else "f%04d") % i) for i in range(1505)])


class PyodbcEscapes(unittest.TestCase):
    """ODBC escape clauses and procedure calls, as Python values."""

    def setUp(self):
        self.c = pyodbc.connect("DSN=Tarnell;UID=%s;PWD=%s;Database=tarnell" % (USER, PASSWORD), autocommit=True)
        self.cur = self.c.cursor()

    def tearDown(self):
        self.c.close()

    def test_clauses_give_the_values_of_their_types(self):
        row = self.cur.execute(
            "SELECT {ts '2024-01-31 10:20:30'}, {fn LENGTH('abc  ')}, {fn LOCATE('c', 'abcabc', 4)}, "
            "{fn CONVERT('12', SQL_INTEGER)}, {fn CONVERT(3.5, SQL_VARCHAR(10))}, {fn UCASE({fn LCASE(?)})}",
            "xY").fetchone()
        self.assertEqual(tuple(row), (datetime.datetime(2024, 1, 31, 10, 20, 30), 3, 6, 12, "3.5", "XY"))
        same = self.cur.execute("SELECT CASE WHEN {d '2024-02-29'} = CONVERT(date, '2024-02-29') "
                                "AND {fn CURDATE()} = CONVERT(date, GETDATE()) THEN 1 ELSE 0 END").fetchone()[0]
        self.assertEqual(same, 1)

    def test_procedure_calls_return_their_rows(self):
        self.assertEqual(self.cur.execute("{call tds_return_value(?)}", 4).fetchall()[0][0], 4)
        self.cur.execute("SELECT ? AS a; {CALL tds_return_value(?)}", 1, 2)
        self.assertEqual(self.cur.fetchall()[0][0], 1)
        self.assertTrue(self.cur.nextset())
        self.assertEqual(self.cur.fetchall()[0][0], 2)
        self.assertFalse(self.cur.nextset())


class PyodbcValues(unittest.TestCase):
    """Values as applications meet them: GUIDs as text, large binary values, decimals of
    scale 38, the escape scan switched off."""

    def each_mode(self, test):
        each_commit_mode(self, "v", lambda c, cur: test(cur),
                         create="CREATE TABLE v (n int, g uniqueidentifier, b varbinary(max), d decimal(38,38))",
                         finish=lambda c: c.rollback())

    def test_guid_reads_as_36_characters(self):
        def test(cur):
            cur.execute("INSERT INTO v (n, g) VALUES (1, '6F9619FF-8B86-D011-B42D-00C04FC964FF')")
            self.assertEqual(cur.execute("SELECT g FROM v").fetchval(), "6F9619FF-8B86-D011-B42D-00C04FC964FF")
        self.each_mode(test)

    def test_large_binary_and_scale_38_round_trip(self):
        def test(cur):
            big = bytes(range(256)) * 400  # 102,400 bytes
            scaled = decimal.Decimal("0.12345678901234567890123456789012345678")
            cur.execute("INSERT INTO v (n, b, d) VALUES (?, ?, ?)", 1, big, scaled)
            self.assertEqual(tuple(cur.execute("SELECT b, d FROM v WHERE n = 1").fetchone()), (big, scaled))
        self.each_mode(test)

    def test_empty_values_are_not_null(self):
        def test(cur):
            cur.execute("DROP TABLE IF EXISTS e")
            cur.execute("CREATE TABLE e (n int, b varbinary(10), bm varbinary(max), s varchar(10), w nvarchar(max))")
            cur.execute("INSERT INTO e VALUES (1, 0x, 0x, '', N''), (2, NULL, NULL, NULL, NULL)")
            cur.execute("INSERT INTO e VALUES (?, ?, ?, ?, ?)", 3, b"", b"", "", "")
            rows = [(4, b"", b"", "", ""), (5, b"ab", b"ab", "ab", "ab"), (6, None, None, None, None)]
            cur.executemany("INSERT INTO e VALUES (?, ?, ?, ?, ?)", rows)
            # A cursor of its own: the statement's markers are described by their last binding.
            fast = cur.connection.cursor()
            fast.fast_executemany = True
            fast.executemany("INSERT INTO e VALUES (?, ?, ?, ?, ?)", [(r[0] + 3,) + r[1:] for r in rows])
            empty, null = (b"", b"", "", ""), (None, None, None, None)
            self.assertEqual([tuple(r) for r in cur.execute("SELECT n, b, bm, s, w FROM e ORDER BY n")],
                             [(1,) + empty, (2,) + null, (3,) + empty, (4,) + empty, rows[1], (6,) + null,
                              (7,) + empty, (8,) + rows[1][1:], (9,) + null])
            self.assertEqual(cur.execute("SELECT COUNT(*) FROM e WHERE b = 0x AND s = ''").fetchval(), 4)
            cur.execute("DROP TABLE e")
        self.each_mode(test)

    def test_fast_executemany_after_ordinary_executes(self):
        # The markers of a newly prepared text are described as the server
        # sees them, not by what the cursor bound for the statements before.
        def test(cur):
            cur.execute("DROP TABLE IF EXISTS r")
            cur.execute("CREATE TABLE r (price decimal(18,4))")
            self.assertEqual(cur.execute("SELECT ?", decimal.Decimal("1.25")).fetchval(), decimal.Decimal("1.25"))
            cur.fast_executemany = True
            cur.executemany("INSERT INTO r (price) VALUES (?)",
                            [(decimal.Decimal("100"),), (decimal.Decimal("12.3456"),)])
            self.assertEqual([row[0] for row in cur.execute("SELECT price FROM r ORDER BY price")],
                             [decimal.Decimal("12.3456"), decimal.Decimal("100.0000")])
            cur.execute("DROP TABLE r")
        self.each_mode(test)

    def test_float_into_a_decimal_of_smaller_scale(self):
        # The decimals past the scale are cut (01S07) and the value is sent;
        # integer digits past the precision are out of range (22003).
        def test(cur):
            for sql_type in (pyodbc.SQL_DECIMAL, pyodbc.SQL_NUMERIC):
                cur.setinputsizes([(sql_type, 9, 1)])
                cur.execute("SELECT CAST(? AS decimal(9, 1))", 3.14159)
                self.assertEqual([m[0] for m in cur.messages], ["[01S07] (0)"])
                self.assertEqual(cur.fetchval(), decimal.Decimal("3.1"))
                cur.setinputsizes([(sql_type, 9, 1)])
                self.assertEqual(cur.execute("SELECT CAST(? AS decimal(9, 1))", -12345678.96).fetchval(),
                                 decimal.Decimal("-12345678.9"))
                cur.setinputsizes([(sql_type, 9, 1)])
                with self.assertRaises(pyodbc.DataError) as caught:
                    cur.execute("SELECT CAST(? AS decimal(9, 1))", 123456789.5)
                self.assertEqual(caught.exception.args[0], "22003")
        self.each_mode(test)

    def test_noscan_reads_back_what_was_set(self):
        def test(cur):
            self.assertFalse(cur.noscan)
            cur.noscan = True
            self.assertTrue(cur.noscan)
            cur.noscan = False
            self.assertFalse(cur.noscan)
        self.each_mode(test)


def datetime_as_stored(value):
    """A time stamp as a datetime column keeps it: in 1/300 s, shown to the millisecond."""
    midnight = value.replace(hour=0, minute=0, second=0, microsecond=0)
    ticks = round((value - midnight) / datetime.timedelta(seconds=1) * 300)
    return midnight + datetime.timedelta(milliseconds=round(ticks * 10 / 3))


def smalldatetime_as_stored(value):
    """To the minute, 29.998 s and more rounding up."""
    minute = value.replace(second=0, microsecond=0)
    return minute + datetime.timedelta(minutes=1) if value - minute >= datetime.timedelta(seconds=29.999) else minute


class PyodbcDatesAndTimes(unittest.TestCase):
    """Python dates, times and time stamps as parameters. pyodbc states a time stamp's
    fractional digits from the first row of the type information (7, datetime2's); they
    reach each column type and read back as it stores them."""

    STAMPS = [datetime.datetime(2024, 1, 1, 0, 0, 3, 123456), datetime.datetime(2024, 2, 29, 13, 14, 15),
              datetime.datetime(1999, 12, 31, 23, 59, 59, 999999)]
    # (column, what the column keeps of a time stamp)
    COLUMNS = [("datetime2", lambda v: v),
               ("datetime2(3)", lambda v: v.replace(microsecond=0) + datetime.timedelta(
                   milliseconds=round(v.microsecond / 1000))),
               ("datetime", datetime_as_stored),
               ("smalldatetime", smalldatetime_as_stored),
               ("date", lambda v: v.date())]

    def each_mode(self, test):
        each_commit_mode(self, "t", lambda c, cur: test(cur))

    def test_time_stamps_into_each_column_type(self):
        def test(cur):
            for column, stored in self.COLUMNS:
                with self.subTest(column=column):
                    cur.execute("CREATE TABLE t (n int, d %s)" % column)
                    for n, value in enumerate(self.STAMPS):
                        cur.execute("insert into t(n, d) values (?, ?)", n, value)
                    got = [r[0] for r in cur.execute("SELECT d FROM t ORDER BY n").fetchall()]
                    self.assertEqual(got, [stored(v) for v in self.STAMPS])
                    # The value found again by a parameter of the same kind.
                    if column == "datetime2":
                        self.assertEqual(cur.execute("SELECT n FROM t WHERE d = ?", self.STAMPS[0]).fetchval(), 0)
                    cur.execute("DROP TABLE t")
        self.each_mode(test)

    def test_dates_and_times_of_day(self):
        def test(cur):
            cur.execute("CREATE TABLE t (n int, d date, s datetime2, tm time, t3 time(3))")
            cur.execute("insert into t values (?, ?, ?, ?, ?)", 1, datetime.date(2024, 2, 29),
                        datetime.date(2024, 2, 29), datetime.time(13, 14, 15), datetime.time(13, 14, 15))
            cur.execute("insert into t values (?, ?, ?, ?, ?)", 2, datetime.date(1, 1, 1),
                        datetime.date(9999, 12, 31), datetime.time(23, 59, 59, 123456),
                        datetime.time(0, 0, 0, 999999))
            rows = [tuple(r) for r in cur.execute("SELECT d, s, tm, t3 FROM t ORDER BY n").fetchall()]
            self.assertEqual(rows[0][:2], (datetime.date(2024, 2, 29), datetime.datetime(2024, 2, 29)))
            self.assertEqual(rows[0][2:], (datetime.time(13, 14, 15),) * 2)
            self.assertEqual(rows[1][:2], (datetime.date(1, 1, 1), datetime.datetime(9999, 12, 31)))
            # pyodbc sends a time as SQL_TIME_STRUCT, which has no fraction.
            self.assertEqual(rows[1][2:], (datetime.time(23, 59, 59), datetime.time(0, 0, 0)))
            # A fraction the server holds reads back.
            self.assertEqual(cur.execute("SELECT CAST('01:02:03.4567' AS time(4))").fetchval(),
                             datetime.time(1, 2, 3, 456700))
            self.assertEqual(cur.description[0][1], datetime.time)
            col = cur.columns(table="t", column="t3").fetchone()
            self.assertEqual((col.data_type, col.type_name, col.decimal_digits, col.sql_data_type,
                              col.sql_datetime_sub), (92, "time", 3, 9, 2))
        self.each_mode(test)


class PyodbcText(unittest.TestCase):
    """Text as a Linux application hands it over: 8-bit text (SQL_C_CHAR) in the character
    set of the process's locale (UTF-8 here), the server's 8-bit text in its collation's
    code page (1252 for the bundled server's Latin1_General collation), national text
    exactly. What the server stored is read back through UNICODE() and varbinary."""

    NATIONAL = ["\u65e5\u672c\u8a9e", "\U0001F600", "\u00e9"]  # Japanese, an emoji (a surrogate pair), é
    LATIN1 = [("\u00e9", b"\xe9"), ("\u00df", b"\xdf"), ("\u20ac", b"\x80")]  # é, ß, € in code page 1252

    def each_mode(self, test):
        each_commit_mode(self, "t", test,
                         create="CREATE TABLE t (k int, n nvarchar(20), v varchar(20) COLLATE Latin1_General_CI_AS)")

    @staticmethod
    def as_narrow(c):
        """Both text kinds read as SQL_C_CHAR in UTF-8, the locale's character set."""
        c.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8", ctype=pyodbc.SQL_CHAR)
        c.setdecoding(pyodbc.SQL_WCHAR, encoding="utf-8", ctype=pyodbc.SQL_CHAR)

    @staticmethod
    def as_wide(c):
        """Both text kinds read as SQL_C_WCHAR."""
        c.setdecoding(pyodbc.SQL_CHAR, encoding="utf-16le", ctype=pyodbc.SQL_WCHAR)
        c.setdecoding(pyodbc.SQL_WCHAR, encoding="utf-16le", ctype=pyodbc.SQL_WCHAR)

    def test_national_text_reads_whole_as_either_c_type(self):
        def test(c, cur):
            for k, text in enumerate(self.NATIONAL):
                cur.execute("INSERT INTO t (k, n) VALUES (?, ?)", k, text)
            for reading in (self.as_narrow, self.as_wide):
                reading(c)
                self.assertEqual([r[0] for r in cur.execute("SELECT n FROM t ORDER BY k")], self.NATIONAL, reading)
            points = [r[0] for r in cur.execute("SELECT UNICODE(n) FROM t ORDER BY k")]
            self.assertEqual(points, [0x65E5, 0x1F600, 0xE9])
        self.each_mode(test)

    def test_zeros_inside_text_are_characters(self):
        # U+0000 at the start, inside and at the end, written as SQL_C_WCHAR and as
        # SQL_C_CHAR into both column kinds, read back whole in either C type.
        text = "\0a\0\0b\u00e9\0"
        def test(c, cur):
            for k, encoding in enumerate(("utf-16le", "utf-8")):
                c.setencoding(encoding=encoding)
                cur.execute("INSERT INTO t (k, n, v) VALUES (?, ?, ?)", k, text, text)
            for reading in (self.as_narrow, self.as_wide):
                reading(c)
                self.assertEqual([tuple(r) for r in cur.execute("SELECT n, v FROM t ORDER BY k")],
                                 [(text, text)] * 2, reading)
            held = [(bytes(r[0]), bytes(r[1]))
                    for r in cur.execute("SELECT CAST(n AS varbinary(40)), CAST(v AS varbinary(20)) FROM t")]
            self.assertEqual(held, [(text.encode("utf-16le"), text.encode("cp1252"))] * 2)
        self.each_mode(test)

    def test_long_text_reads_whole_in_either_c_type(self):
        # pyodbc reads a value longer than its 4 KB buffer in parts and joins them by the
        # buffer's size: national text of characters of one to four UTF-8 bytes (a surrogate
        # pair in UTF-16), and 8-bit text of code page 1252 that widens in UTF-8.
        national = "a\u00e9\u65e5\U0001F600" * 800
        latin = "a\u00e9\u20ac\u00df" * 2000
        values = (national * 3, latin * 3, national, latin)

        def test(c, cur):
            cur.execute("INSERT INTO tl VALUES (?, ?, ?, ?)", *values)
            for reading in (self.as_narrow, self.as_wide):
                reading(c)
                self.assertEqual(tuple(cur.execute("SELECT n, v, n4, v8 FROM tl").fetchone()), values, reading)
        each_commit_mode(self, "tl", test,
                         create="CREATE TABLE tl (n nvarchar(max), v varchar(max) COLLATE Latin1_General_CI_AS, "
                                "n4 nvarchar(4000), v8 varchar(8000) COLLATE Latin1_General_CI_AS)")

    def test_latin1_varchar_is_stored_in_its_code_page(self):
        def test(c, cur):
            # Written as UTF-16 (pyodbc's default) and as 8-bit text in UTF-8 (SQL_C_CHAR).
            for k, (text, _) in enumerate(self.LATIN1):
                cur.execute("INSERT INTO t (k, v) VALUES (?, ?)", k, text)
            c.setencoding(encoding="utf-8")
            for k, (text, _) in enumerate(self.LATIN1):
                cur.execute("INSERT INTO t (k, v) VALUES (?, ?)", 10 + k, text)
            expected = [text for text, _ in self.LATIN1] * 2
            for reading in (self.as_narrow, self.as_wide):
                reading(c)
                self.assertEqual([r[0] for r in cur.execute("SELECT v FROM t ORDER BY k")], expected, reading)
            stored = [bytes(r[0]) for r in cur.execute("SELECT CAST(v AS varbinary(10)) FROM t ORDER BY k")]
            self.assertEqual(stored, [code for _, code in self.LATIN1] * 2)
            points = [r[0] for r in cur.execute("SELECT UNICODE(v) FROM t ORDER BY k")]
            self.assertEqual(points, [0xE9, 0xDF, 0x20AC] * 2)
        self.each_mode(test)

    def test_narrow_parameters_into_both_column_kinds(self):
        def test(c, cur):
            c.setencoding(encoding="utf-8")  # str parameters as SQL_C_CHAR in UTF-8
            text = "".join(self.NATIONAL)
            # Into nvarchar, stated as national text: every character arrives.
            cur.setinputsizes([(pyodbc.SQL_INTEGER, 0, 0), (pyodbc.SQL_WVARCHAR, 20, 0)])
            cur.execute("INSERT INTO t (k, n) VALUES (?, ?)", 1, text)
            # Into varchar: each character code page 1252 lacks becomes '?', as the server makes them.
            cur.setinputsizes([(pyodbc.SQL_INTEGER, 0, 0), (pyodbc.SQL_VARCHAR, 20, 0)])
            cur.execute("INSERT INTO t (k, v) VALUES (?, ?)", 2, text)
            self.as_wide(c)
            self.assertEqual(cur.execute("SELECT n FROM t WHERE k = 1").fetchval(), text)
            self.assertEqual(cur.execute("SELECT DATALENGTH(n) FROM t WHERE k = 1").fetchval(), 2 * 6)
            self.assertEqual(bytes(cur.execute("SELECT CAST(v AS varbinary(20)) FROM t WHERE k = 2").fetchval()),
                             b"????\xe9")
        self.each_mode(test)

    def test_text_not_in_the_locales_character_set_is_refused(self):
        def test(c, cur):
            # Latin-1 bytes as SQL_C_CHAR under the UTF-8 locale: not UTF-8, refused, nothing stored.
            c.setencoding(encoding="latin-1")
            for column, sql_type in (("n", pyodbc.SQL_WVARCHAR), ("v", pyodbc.SQL_VARCHAR)):
                with self.subTest(column=column):
                    cur.setinputsizes([(pyodbc.SQL_INTEGER, 0, 0), (sql_type, 20, 0)])
                    with self.assertRaises(pyodbc.DataError) as caught:
                        cur.execute("INSERT INTO t (k, %s) VALUES (?, ?)" % column, 1, "caf\u00e9")
                    self.assertIn("22018", str(caught.exception))
                    self.assertIn("not valid in the application's character set", str(caught.exception))
            self.assertEqual(c.execute("SELECT COUNT(*) FROM t").fetchval(), 0)
        self.each_mode(test)

    def test_freetds_reads_and_writes_the_same_bytes(self):
        if not os.path.exists(FREETDS_DRIVER):
            self.skipTest("no tdsodbc")
        theirs = pyodbc.connect("DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;UID=%s;PWD=%s;DATABASE=tarnell;"
                                "TDS_Version=7.4;ClientCharset=UTF-8" % (ENV.port, USER, PASSWORD), autocommit=True)
        ours = pyodbc.connect("DSN=Tarnell;UID=%s;PWD=%s;Database=tarnell" % (USER, PASSWORD), autocommit=True)
        try:
            theirs.execute("CREATE TABLE t (k int, n nvarchar(20), v varchar(20))")
            theirs.execute("INSERT INTO t VALUES (1, ?, ?)", "\u65e5\u00e9", "\u00e9\u20ac")
            ours.execute("INSERT INTO t VALUES (2, ?, ?)", "\u65e5\u00e9", "\u00e9\u20ac")
            for c in (theirs, ours):
                rows = [tuple(r) for r in c.execute("SELECT k, n, v, CAST(v AS varbinary(10)) FROM t ORDER BY k")]
                self.assertEqual([r[1:3] for r in rows], [("\u65e5\u00e9", "\u00e9\u20ac")] * 2)
                self.assertEqual([bytes(r[3]) for r in rows], [b"\xe9\x80"] * 2)
        finally:
            ours.execute("DROP TABLE IF EXISTS t")
            theirs.close()
            ours.close()

    def test_a_latin1_locale_gets_latin1_bytes(self):
        # The driver takes the character set from the environment when it is loaded: a new process.
        script = """
import pyodbc, sys
c = pyodbc.connect(sys.argv[1], autocommit=True)
c.setdecoding(pyodbc.SQL_CHAR, encoding="latin-1", ctype=pyodbc.SQL_CHAR)
c.setdecoding(pyodbc.SQL_WCHAR, encoding="latin-1", ctype=pyodbc.SQL_CHAR)
c.execute("CREATE TABLE t_latin1 (k int, n nvarchar(10), v varchar(10))")
c.setencoding(encoding="latin-1")  # SQL text and str parameters as SQL_C_CHAR in Latin-1
try:
    c.execute("INSERT INTO t_latin1 VALUES (1, CAST(0xE900AC20 AS nvarchar(10)), ?)", "\\u00e9\\u00df")
    row = c.execute("SELECT n, v, CAST(v AS varbinary(10)) FROM t_latin1").fetchone()
    print(ascii((row[0], row[1], bytes(row[2]))))
finally:
    c.execute("DROP TABLE t_latin1")
"""
        env = dict(os.environ, LC_ALL="de_DE.ISO-8859-1")
        # The locale itself in a private directory where localedef can make it (the driver reads only its name).
        locales = os.path.join(ENV.dir.name, "locales")
        os.makedirs(locales, exist_ok=True)
        made = subprocess.run(["localedef", "-i", "de_DE", "-f", "ISO-8859-1", os.path.join(locales, "de_DE.ISO-8859-1")],
                              capture_output=True) if shutil.which("localedef") else None
        if made is not None and made.returncode == 0:
            env["LOCPATH"] = locales
        out = subprocess.run([sys.executable, "-c", script, "DSN=Tarnell;UID=%s;PWD=%s;Database=tarnell"
                              % (USER, PASSWORD)], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        # ISO-8859-1 has no euro sign: '?' as 8-bit text.
        self.assertEqual(out.stdout.strip(), ascii(("\u00e9?", "\u00e9\u00df", b"\xe9\xdf")))


class PyodbcTransactions(unittest.TestCase):
    """Transactions and server messages in pyodbc's default manual-commit mode and in autocommit."""

    MODES = [("manual commit", False), ("autocommit", True)]

    # A statement raising each server error number of the SQLSTATE table:
    # (statement, SQLSTATE, native error, pyodbc exception class).
    ERRORS = [
        ("INSERT INTO tx_rows VALUES (1)", "23000", 2627, pyodbc.IntegrityError),
        ("INSERT INTO tx_unique VALUES (1)", "23000", 2601, pyodbc.IntegrityError),
        ("INSERT INTO tx_child VALUES (99)", "23000", 547, pyodbc.IntegrityError),
        ("INSERT INTO tx_unique VALUES (NULL)", "23000", 515, pyodbc.IntegrityError),
        ("SELECT * FROM tx_no_such_table", "42S02", 208, pyodbc.ProgrammingError),
        ("CREATE TABLE tx_rows (n int)", "42S01", 2714, pyodbc.ProgrammingError),
        ("SELECT no_such_column FROM tx_rows", "42S22", 207, pyodbc.ProgrammingError),
        ("SELECT 1 +", "42000", 102, pyodbc.ProgrammingError),
        ("SELECT * FROM WHERE", "42000", 156, pyodbc.ProgrammingError),
        ("EXEC tx_no_such_procedure", "42000", 2812, pyodbc.ProgrammingError),
        ("RAISERROR(229, 14, 1)", "42000", 229, pyodbc.ProgrammingError),
        ("RAISERROR(230, 14, 1)", "42000", 230, pyodbc.ProgrammingError),
        ("RAISERROR(8152, 16, 1)", "22001", 8152, pyodbc.DataError),
        ("INSERT INTO tx_short VALUES ('too long')", "22001", 2628, pyodbc.DataError),
        ("SELECT CAST(3000000000 AS int)", "22003", 8115, pyodbc.DataError),
        ("DECLARE @v int = 300; SELECT CAST(@v AS tinyint)", "22003", 220, pyodbc.DataError),
        ("DECLARE @f float = 3e9; SELECT CAST(@f AS int)", "22003", 232, pyodbc.DataError),
        ("SELECT 1 / 0", "22012", 8134, pyodbc.DataError),
        ("SELECT CAST('no date' AS datetime)", "22007", 241, pyodbc.DataError),
        ("SELECT CAST('2023-02-30' AS datetime)", "22007", 242, pyodbc.DataError),
        ("SELECT CAST('abc' AS int)", "22018", 245, pyodbc.DataError),
        ("SELECT CAST('abc' AS decimal(5, 2))", "22018", 8114, pyodbc.DataError),
        ("RAISERROR(1205, 13, 1)", "40001", 1205, pyodbc.Error),  # pyodbc has no class of its own for 40001
        # Numbers without a state of their own take it from their severity.
        ("USE tx_no_such_database", "42000", 911, pyodbc.ProgrammingError),
        ("RAISERROR('user error', 11, 1)", "42000", 50000, pyodbc.ProgrammingError),
        ("RAISERROR('user error', 16, 1)", "42000", 50000, pyodbc.ProgrammingError),
        ("THROW 50001, 'thrown', 1", "42000", 50001, pyodbc.ProgrammingError),
        ("RAISERROR('software error', 18, 1)", "HY000", 50000, pyodbc.Error),
    ]

    def connect(self, autocommit):
        return pyodbc.connect("DSN=Tarnell;UID=%s;PWD=%s;Database=tarnell" % (USER, PASSWORD), autocommit=autocommit)

    def setUp(self):
        self.other = self.connect(True)

    def tearDown(self):
        for table in ["tx_child", "tx_rows", "tx_ddl", "tx_unique", "tx_parent", "tx_short", "tx_large"]:
            self.other.execute("DROP TABLE IF EXISTS " + table)
        self.other.close()

    def committed_rows(self):
        return [r[0] for r in self.other.execute("SELECT n FROM tx_rows ORDER BY n")]

    def test_work_is_committed_or_rolled_back_as_a_whole(self):
        for name, autocommit in self.MODES:
            with self.subTest(name), self.connect(autocommit) as c:
                c.execute("CREATE TABLE tx_rows (n int PRIMARY KEY)")
                c.execute("INSERT INTO tx_rows VALUES (1)")
                c.execute("INSERT INTO tx_rows VALUES (2)")
                c.commit()
                self.assertEqual(self.committed_rows(), [1, 2])
                c.execute("CREATE TABLE tx_ddl (a int)")
                c.execute("INSERT INTO tx_rows VALUES (3)")
                c.execute("DELETE FROM tx_rows WHERE n = 1")
                c.rollback()
                self.assertEqual(self.committed_rows(), [2, 3] if autocommit else [1, 2])
                if autocommit:
                    self.other.execute("SELECT a FROM tx_ddl")
                else:
                    with self.assertRaises(pyodbc.ProgrammingError):  # the rollback took the table too
                        self.other.execute("SELECT a FROM tx_ddl")
                c.rollback()
            self.tearDown()
            self.setUp()

    def test_ending_the_transaction_while_a_large_value_is_read(self):
        # fetchval reads the first row's value of 4096 bytes in parts and leaves
        # the second row unread, its response still arriving: the commit or
        # rollback closes that cursor and goes through, as with FreeTDS's driver.
        value = bytes(range(256)) * 16
        drivers = ["Tarnell"] + (["FreeTDS"] if os.path.exists(FREETDS_DRIVER) else [])
        for driver in drivers:
            for name, autocommit in self.MODES:
                for end in ("commit", "rollback"):
                    with self.subTest(driver, mode=name, end=end), \
                            CatalogFunctions.connect(driver, autocommit) as c:
                        cur = c.cursor()
                        cur.execute("CREATE TABLE tx_rows (n int PRIMARY KEY)")
                        cur.execute("CREATE TABLE tx_large (i int, b varbinary(max))")
                        c.commit()
                        cur.execute("INSERT INTO tx_large VALUES (1, NULL), (2, ?), (2, ?)", value, value)
                        cur.execute("INSERT INTO tx_rows VALUES (1)")
                        self.assertEqual(cur.execute("SELECT b FROM tx_large WHERE i=2").fetchval(), value)
                        getattr(c, end)()
                        kept = autocommit or end == "commit"
                        self.assertEqual(self.committed_rows(), [1] if kept else [])
                        self.assertEqual([tuple(r) for r in self.other.execute("SELECT i, b FROM tx_large ORDER BY i")],
                                         [(1, None), (2, value), (2, value)] if kept else [])
                        # The connection goes on, in a transaction of its own.
                        cur.execute("INSERT INTO tx_rows VALUES (2)")
                        self.assertEqual(cur.execute("SELECT COUNT(*) FROM tx_large").fetchval(), 3 if kept else 0)
                        c.rollback()
                        self.assertEqual(self.committed_rows(), ([1] if kept else []) + ([2] if autocommit else []))
                    self.tearDown()
                    self.setUp()

    def test_a_rollback_by_the_server_is_followed_by_a_new_transaction(self):
        for name, autocommit in self.MODES:
            with self.subTest(name), self.connect(autocommit) as c:
                c.execute("CREATE TABLE tx_rows (n int PRIMARY KEY)")
                c.commit()
                c.execute("INSERT INTO tx_rows VALUES (1)")
                with self.assertRaises(pyodbc.Error) as caught:
                    c.execute("RAISERROR(1205, 13, 1)")  # chosen as a deadlock victim
                self.assertEqual(caught.exception.args[0], "40001")
                c.execute("INSERT INTO tx_rows VALUES (2)")
                c.execute("SET XACT_ABORT ON")
                with self.assertRaises(pyodbc.IntegrityError):
                    c.execute("INSERT INTO tx_rows VALUES (2)")
                c.execute("SET XACT_ABORT OFF")
                c.execute("INSERT INTO tx_rows VALUES (3)")
                c.commit()
                self.assertEqual(self.committed_rows(), [1, 2, 3] if autocommit else [3])
            self.tearDown()
            self.setUp()

    def test_server_errors_give_their_state_number_and_class(self):
        for name, autocommit in self.MODES:
            with self.subTest(name), self.connect(autocommit) as c:
                for sql in ["CREATE TABLE tx_rows (n int PRIMARY KEY)", "INSERT INTO tx_rows VALUES (1)",
                            "CREATE TABLE tx_unique (v int NOT NULL)", "CREATE UNIQUE INDEX ux_tx ON tx_unique (v)",
                            "INSERT INTO tx_unique VALUES (1)", "CREATE TABLE tx_parent (id int NOT NULL PRIMARY KEY)",
                            "CREATE TABLE tx_child (pid int REFERENCES tx_parent (id))",
                            "CREATE TABLE tx_short (s varchar(3))"]:
                    c.execute(sql)
                c.commit()
                for sql, state, native, error in self.ERRORS:
                    with self.subTest(sql):
                        with self.assertRaises(error) as caught:
                            c.execute(sql)
                        self.assertEqual(caught.exception.args[0], state)
                        self.assertIn("(%d)" % native, caught.exception.args[1])
                c.rollback()
            self.tearDown()
            self.setUp()

    def test_errors_of_a_later_result_and_fatal_errors(self):
        for name, autocommit in self.MODES:
            with self.subTest(name), self.connect(autocommit) as c:
                cur = c.cursor()
                for severity, error in [(16, pyodbc.ProgrammingError), (18, pyodbc.Error)]:
                    cur.execute("SELECT 1 AS a; RAISERROR('later', %d, 1)" % severity)
                    self.assertEqual(cur.fetchone()[0], 1)
                    with self.assertRaises(error) as caught:
                        cur.nextset()
                    self.assertEqual(caught.exception.args[0], "42000" if severity == 16 else "HY000")
                c.rollback()
            # Severity 20 ends the session: the error and every statement after it are 08S01.
            with self.subTest(name + ", fatal"):
                c = self.connect(autocommit)
                with self.assertRaises(pyodbc.OperationalError) as caught:
                    c.execute("RAISERROR('fatal', 20, 1) WITH LOG")
                self.assertEqual(caught.exception.args[0], "08S01")
                self.assertIn("fatal", caught.exception.args[1])
                with self.assertRaises(pyodbc.OperationalError) as caught:
                    c.execute("SELECT 1")
                self.assertEqual(caught.exception.args[0], "08S01")
                c.close()

    def test_print_and_information_reach_cursor_messages(self):
        for name, autocommit in self.MODES:
            with self.subTest(name), self.connect(autocommit) as c:
                cur = c.cursor()
                cur.execute("PRINT 'hello'; RAISERROR('number %d', 10, 1, 7)")
                self.assertEqual([(m[0], m[1].rsplit("]", 1)[1]) for m in cur.messages],
                                 [("[01000] (0)", "hello"), ("[01000] (50000)", "number 7")])
                cur.execute("SELECT 1 AS a; PRINT 'between'; SELECT 2 AS b")
                self.assertEqual(cur.fetchall()[0][0], 1)
                self.assertTrue(cur.nextset())
                self.assertEqual([m[1].rsplit("]", 1)[1] for m in cur.messages], ["between"])
                self.assertEqual(cur.fetchall()[0][0], 2)
                c.rollback()

    @staticmethod
    def result_sets(cur):
        """What each set of the open execution shows: its messages' texts, then its rows or None."""
        sets = []
        while True:
            texts = [m[1].rsplit("]", 1)[1] for m in cur.messages]
            sets.append((texts, [tuple(r) for r in cur.fetchall()] if cur.description else None))
            if not cur.nextset():
                return sets

    def test_messages_after_the_last_result_are_one_more_set(self):
        # As FreeTDS's driver reads them: messages between a procedure's results
        # come with the next one, those after the last one as one more set
        # without columns; the same by the call escape, by EXEC and as RPC.
        expected = [(["a"], [(1, 3)]), (["x"], [(2,)]), (["b", "c"], None)]
        calls = [("{call tx_talk}", ()), ("EXEC tx_talk", ()), ("{call tx_talk(?)}", (5,))]
        for name, autocommit in self.MODES:
            with self.subTest(name), self.connect(autocommit) as c:
                cur = c.cursor()
                cur.execute("CREATE PROCEDURE tx_talk @n int = 0 AS PRINT 'a'; SELECT 1 AS a, 3 AS b; PRINT 'x'; "
                            "SELECT 2 AS c; PRINT 'b'; PRINT 'c'")
                c.commit()
                for call, params in calls:
                    with self.subTest(call):
                        self.assertEqual(self.result_sets(cur.execute(call, *params)), expected)
                if os.path.exists(FREETDS_DRIVER):
                    with CatalogFunctions.connect("FreeTDS", autocommit) as theirs:
                        for call, params in calls:
                            with self.subTest("FreeTDS " + call):
                                self.assertEqual(self.result_sets(theirs.cursor().execute(call, *params)), expected)
                cur.execute("DROP PROCEDURE tx_talk")
                c.commit()

    def test_rowcount_is_minus_one_after_ddl(self):
        for name, autocommit in self.MODES:
            with self.subTest(name), self.connect(autocommit) as c:
                cur = c.cursor()
                self.assertEqual(cur.execute("CREATE TABLE tx_rows (n int)").rowcount, -1)
                self.assertEqual(cur.execute("INSERT INTO tx_rows VALUES (1), (2)").rowcount, 2)
                self.assertEqual(cur.execute("DROP TABLE tx_rows").rowcount, -1)
                c.commit()


class PyodbcBatches(unittest.TestCase):
    """A batch of the application's own: each statement without rows gives its row count as a
    result of its own, in order with the result sets (rowcount after execute is the first
    statement's, nextset() moves on), as FreeTDS's driver gives them."""

    # (batch, what each result shows: a row count or the rows, FreeTDS's driver gives the same)
    BATCHES = [
        ("UPDATE tx_batch SET a = 1 WHERE k < 3; UPDATE tx_batch SET a = 2 WHERE k >= 3; "
         "DELETE FROM tx_batch WHERE k > 99", [2, 3, 0], True),
        ("INSERT INTO tx_batch VALUES (6, 0); SELECT k FROM tx_batch WHERE k > 4 ORDER BY k; "
         "UPDATE tx_batch SET a = 3 WHERE k > 4", [1, [(5,), (6,)], 2], True),
        ("SELECT k FROM tx_batch WHERE k = 1; DELETE FROM tx_batch WHERE k = 6", [[(1,)], 1], True),
        # No counts at all: one result without one (FreeTDS's driver says 0 here).
        ("SET NOCOUNT ON; UPDATE tx_batch SET a = 4 WHERE k < 3; DELETE FROM tx_batch WHERE k > 4; "
         "INSERT INTO tx_batch VALUES (5, 0); SET NOCOUNT OFF", [-1], False),
    ]

    @staticmethod
    def results(cur):
        shown = []
        while True:
            shown.append([tuple(r) for r in cur.fetchall()] if cur.description else cur.rowcount)
            if not cur.nextset():
                return shown

    def run_batches(self, driver, autocommit, peer_only):
        c = CatalogFunctions.connect(driver, autocommit)
        try:
            cur = c.cursor()
            cur.execute("CREATE TABLE tx_batch (k int, a int)")
            cur.execute("INSERT INTO tx_batch VALUES (1, 0), (2, 0), (3, 0), (4, 0), (5, 0)")
            for batch, shown, peer in self.BATCHES:
                if peer_only and not peer:
                    continue
                with self.subTest(driver=driver, autocommit=autocommit, batch=batch):
                    self.assertEqual(self.results(cur.execute(batch)), shown)
                    c.commit()
            if peer_only:
                return
            # Counts not asked for keep nothing of the session: another cursor runs, the
            # transaction ends (FreeTDS's driver holds the session until they are read).
            cur.execute("UPDATE tx_batch SET a = 5 WHERE k < 3; UPDATE tx_batch SET a = 6 WHERE k >= 3")
            self.assertEqual(cur.rowcount, 2)
            self.assertEqual(c.cursor().execute("SELECT COUNT(*) FROM tx_batch WHERE a = 6").fetchval(), 3)
            c.commit()
        finally:
            c.autocommit = True
            c.cursor().execute("DROP TABLE IF EXISTS tx_batch")
            c.close()

    def test_each_statement_gives_its_count(self):
        for autocommit in (False, True):
            self.run_batches("Tarnell", autocommit, False)
            if os.path.exists(FREETDS_DRIVER):
                self.run_batches("FreeTDS", autocommit, True)

    # (batch with markers, its values, what each result shows)
    WITH_PARAMETERS = [
        ("UPDATE tx_batch SET a = ? WHERE k < 3; UPDATE tx_batch SET a = 2 WHERE k >= 3; "
         "DELETE FROM tx_batch WHERE k > ?", (1, 99), [2, 3, 0]),
        ("INSERT INTO tx_batch VALUES (?, ?); SELECT COUNT(*) FROM tx_batch", (6, 10), [1, [(6,)]]),
        ("DELETE FROM tx_batch WHERE k = ?; UPDATE tx_batch SET a = 3 WHERE k < 3", (9,), [0, 2]),
        ("SELECT k FROM tx_batch WHERE k = ?; DELETE FROM tx_batch WHERE k = 6", (1,), [[(1,)], 1]),
    ]

    def test_batches_with_parameters_tell_each_statement(self):
        """pyodbc sends a batch with parameters as a parameterised request: each statement is
        told as the same batch's straight, and a later statement's error is that statement's,
        the rows stored before it told stored."""
        for autocommit in (False, True):
            c = CatalogFunctions.connect("Tarnell", autocommit)
            try:
                cur = c.cursor()
                cur.execute("CREATE TABLE tx_batch (k int PRIMARY KEY, a int)")
                cur.execute("INSERT INTO tx_batch VALUES (1, 0), (2, 0), (3, 0), (4, 0), (5, 0)")
                for batch, values, shown in self.WITH_PARAMETERS:
                    with self.subTest(autocommit=autocommit, batch=batch):
                        self.assertEqual(self.results(cur.execute(batch, *values)), shown)
                        c.commit()
                # The usual pattern: the INSERT's count, then the SELECT's row.
                cur.execute("INSERT INTO tx_batch VALUES (?, ?); SELECT a FROM tx_batch WHERE k = ?", 7, 70, 7)
                self.assertEqual(cur.rowcount, 1)
                self.assertTrue(cur.nextset())
                self.assertEqual(cur.fetchval(), 70)
                c.commit()
                # The execution succeeds with the stored row; the division's error is the next
                # result's (pyodbc then closes the cursor).
                cur.execute("INSERT INTO tx_batch VALUES (?, 0); SELECT 1 / 0; SELECT 42", 8)
                self.assertEqual(cur.rowcount, 1)
                with self.assertRaises(pyodbc.DataError) as caught:
                    cur.nextset()
                self.assertEqual(caught.exception.args[0], "22012")
                c.commit()
                self.assertEqual(cur.execute("SELECT COUNT(*) FROM tx_batch WHERE k = 8").fetchval(), 1)
                # A first statement that fails fails the execution, nothing stored by it.
                with self.assertRaises(pyodbc.IntegrityError):
                    cur.execute("INSERT INTO tx_batch VALUES (?, 0); INSERT INTO tx_batch VALUES (9, 0)", 8)
                c.rollback()
            finally:
                c.autocommit = True
                c.cursor().execute("DROP TABLE IF EXISTS tx_batch")
                c.close()


class CatalogFunctions(unittest.TestCase):
    """The catalog calls of pyodbc on a fixture schema: keys of one and two
    columns, a reference between tables, an index, a view and a procedure
    with an input and an output parameter."""

    SCHEMA = [
        "CREATE TABLE cat_parent (a int NOT NULL, b nvarchar(20) NOT NULL, note varchar(30), PRIMARY KEY (a, b))",
        "CREATE TABLE cat_child (id int PRIMARY KEY, pa int, pb nvarchar(20), "
        "FOREIGN KEY (pa, pb) REFERENCES cat_parent (a, b))",
        "CREATE INDEX ix_cat_child ON cat_child (pa)",
        "CREATE VIEW cat_view AS SELECT a, b FROM cat_parent",
        "CREATE PROCEDURE cat_proc @in int, @out nvarchar(10) OUTPUT AS SELECT @in",
        "CREATE TABLE cat_versioned (id int PRIMARY KEY, rv rowversion)",
    ]

    @classmethod
    def setUpClass(cls):
        with cls.connect() as c:
            for sql in cls.SCHEMA:
                c.execute(sql)

    @classmethod
    def tearDownClass(cls):
        with cls.connect() as c:
            for sql in ["DROP PROCEDURE cat_proc", "DROP VIEW cat_view", "DROP TABLE cat_child", "DROP TABLE cat_versioned",
                        "DROP TABLE cat_parent"]:
                c.execute(sql)

    @staticmethod
    def connect(driver="Tarnell", autocommit=True):
        if driver == "Tarnell":
            text = "DSN=Tarnell;UID=%s;PWD=%s;Database=tarnell" % (USER, PASSWORD)
        else:
            text = ("DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;UID=%s;PWD=%s;DATABASE=tarnell;TDS_Version=7.4;"
                    "ClientCharset=UTF-8" % (ENV.port, USER, PASSWORD))
        return pyodbc.connect(text, autocommit=autocommit)

    # Every catalog call of pyodbc, with the rows (leading columns) it gives.
    CALLS = [
        ("tables", lambda cur: cur.tables(table="cat_%"), 4,
         [("tarnell", "dbo", "cat_child", "TABLE"), ("tarnell", "dbo", "cat_parent", "TABLE"),
          ("tarnell", "dbo", "cat_versioned", "TABLE"), ("tarnell", "dbo", "cat_view", "VIEW")]),
        ("tables of two types", lambda cur: cur.tables(table="cat%", tableType="'TABLE','VIEW'"), 3,
         [("tarnell", "dbo", "cat_child"), ("tarnell", "dbo", "cat_parent"), ("tarnell", "dbo", "cat_versioned"),
          ("tarnell", "dbo", "cat_view")]),
        ("views", lambda cur: cur.tables(tableType="VIEW", table="cat%"), 3, [("tarnell", "dbo", "cat_view")]),
        ("catalogs", lambda cur: cur.tables(catalog="%", schema="", table=""), 1,
         [("master",), ("other",), ("tarnell",)]),
        ("schemas", lambda cur: cur.tables(catalog="", schema="%", table=""), 2, [(None, "dbo")]),
        ("table types", lambda cur: cur.tables(catalog="", schema="", table="", tableType="%"), 4,
         [(None, None, None, "SYSTEM TABLE"), (None, None, None, "TABLE"), (None, None, None, "VIEW")]),
        ("columns", lambda cur: cur.columns(table="cat_parent"), 9,
         [("tarnell", "dbo", "cat_parent", "a", 4, "int", 10, 4, 0),
          ("tarnell", "dbo", "cat_parent", "b", -9, "nvarchar", 20, 40, None),
          ("tarnell", "dbo", "cat_parent", "note", 12, "varchar", 30, 30, None)]),
        ("columns of a view", lambda cur: cur.columns(table="cat_view"), 6,
         [("tarnell", "dbo", "cat_view", "a", 4, "int"), ("tarnell", "dbo", "cat_view", "b", -9, "nvarchar")]),
        ("one column", lambda cur: cur.columns(table="cat_parent", column="n%"), 4,
         [("tarnell", "dbo", "cat_parent", "note")]),
        ("primary key of two columns", lambda cur: cur.primaryKeys("cat_parent"), 5,
         [("tarnell", "dbo", "cat_parent", "a", 1), ("tarnell", "dbo", "cat_parent", "b", 2)]),
        ("primary key of one column", lambda cur: cur.primaryKeys("cat_child"), 5,
         [("tarnell", "dbo", "cat_child", "id", 1)]),
        ("foreign keys", lambda cur: cur.foreignKeys(table="cat_parent"), 9,
         [("tarnell", "dbo", "cat_parent", "a", "tarnell", "dbo", "cat_child", "pa", 1),
          ("tarnell", "dbo", "cat_parent", "b", "tarnell", "dbo", "cat_child", "pb", 2)]),
        ("foreign keys of the child", lambda cur: cur.foreignKeys(foreignTable="cat_child"), 8,
         [("tarnell", "dbo", "cat_parent", "a", "tarnell", "dbo", "cat_child", "pa"),
          ("tarnell", "dbo", "cat_parent", "b", "tarnell", "dbo", "cat_child", "pb")]),
        ("statistics", lambda cur: cur.statistics("cat_child"), 9,
         [("tarnell", "dbo", "cat_child", None, None, None, 0, None, None),
          ("tarnell", "dbo", "cat_child", 0, "cat_child", "PK__cat_child", 1, 1, "id"),
          ("tarnell", "dbo", "cat_child", 1, "cat_child", "ix_cat_child", 3, 1, "pa")]),
        ("procedures", lambda cur: cur.procedures(procedure="cat%"), 3, [("tarnell", "dbo", "cat_proc;1")]),
        ("procedure columns", lambda cur: cur.procedureColumns(procedure="cat_proc"), 6,
         [("tarnell", "dbo", "cat_proc;1", "@RETURN_VALUE", 5, 4), ("tarnell", "dbo", "cat_proc;1", "@in", 1, 4),
          ("tarnell", "dbo", "cat_proc;1", "@out", 2, -9)]),
        ("row id columns", lambda cur: cur.rowIdColumns("cat_parent"), 4,
         [(0, "a", 4, "int"), (0, "b", -9, "nvarchar")]),
        ("row version columns", lambda cur: cur.rowVerColumns("cat_parent"), 4, []),
        ("a row version column", lambda cur: cur.rowVerColumns("cat_versioned"), 8,
         [(None, "rv", -2, "timestamp", 8, 8, None, 1)]),
    ]

    def rows(self, cur, call, width):
        return sorted((tuple(r)[:width] for r in call(cur).fetchall()), key=repr)

    def test_each_call_gives_the_fixture_rows_with_odbc3_names(self):
        names = {
            "tables": ["table_cat", "table_schem", "table_name", "table_type", "remarks"],
            "columns": ["table_cat", "table_schem", "table_name", "column_name", "data_type", "type_name",
                        "column_size", "buffer_length", "decimal_digits", "num_prec_radix", "nullable", "remarks",
                        "column_def", "sql_data_type", "sql_datetime_sub", "char_octet_length",
                        "ordinal_position", "is_nullable"],
            "foreign keys": ["pktable_cat", "pktable_schem", "pktable_name", "pkcolumn_name", "fktable_cat",
                             "fktable_schem", "fktable_name", "fkcolumn_name", "key_seq", "update_rule",
                             "delete_rule", "fk_name", "pk_name", "deferrability"],
            "row id columns": ["scope", "column_name", "data_type", "type_name", "column_size", "buffer_length",
                               "decimal_digits", "pseudo_column"],
        }
        for autocommit in (True, False):
            with self.connect(autocommit=autocommit) as c:
                cur = c.cursor()
                for name, call, width, expected in self.CALLS:
                    with self.subTest(name, autocommit=autocommit):
                        self.assertEqual(self.rows(cur, call, width), sorted(expected, key=repr))
                        if name in names:
                            call(cur)
                            self.assertEqual([d[0].lower() for d in cur.description], names[name])
                            cur.fetchall()
                # The integer columns are integers, the names texts.
                col = cur.columns(table="cat_parent", column="a").fetchone()
                self.assertIsInstance(col.data_type, int)
                self.assertIsInstance(col.ordinal_position, int)
                self.assertIsInstance(col.column_name, str)
                c.commit()

    def test_patterns_escapes_and_metadata_id(self):
        with self.connect() as c:
            c.execute("CREATE TABLE pat_a_b (n int)")
            c.execute("CREATE TABLE pat_axb (n int)")
            try:
                cur = c.cursor()
                def tables(pattern, catalog=None):
                    return sorted(r.table_name for r in cur.tables(table=pattern, catalog=catalog))
                self.assertEqual(tables("pat_a_b"), ["pat_a_b", "pat_axb"])
                self.assertEqual(tables("pat\\_a\\_b"), ["pat_a_b"])
                self.assertEqual(tables("pat%b"), ["pat_a_b", "pat_axb"])
                # SQL_ATTR_METADATA_ID on: names are identifiers, taken literally.
                c.set_attr(pyodbc.SQL_ATTR_METADATA_ID if hasattr(pyodbc, "SQL_ATTR_METADATA_ID") else 10014, 1)
                cur = c.cursor()
                self.assertEqual(tables("pat_a_b", "tarnell"), ["pat_a_b"])
                self.assertEqual(tables("pat%b", "tarnell"), [])
            finally:
                c.execute("DROP TABLE pat_a_b")
                c.execute("DROP TABLE pat_axb")

    def test_type_info(self):
        with self.connect() as c:
            rows = c.cursor().getTypeInfo(pyodbc.SQL_TYPE_TIMESTAMP).fetchall()
            self.assertEqual([r.type_name for r in rows], ["datetime2", "datetime", "smalldatetime", "datetimeoffset"])
            self.assertEqual({r.data_type for r in rows}, {93})
            rows = c.cursor().getTypeInfo(pyodbc.SQL_TYPE_TIME).fetchall()
            self.assertEqual([(r.type_name, r.data_type, r.sql_data_type, r.sql_datetime_sub) for r in rows],
                             [("time", 92, 9, 2)])

    def test_freetds_reads_the_same_catalog(self):
        if not os.path.exists(FREETDS_DRIVER):
            self.skipTest("no tdsodbc")
        # tdsodbc sends the empty texts of the schema and table-type enumerations
        # as NULL, so it answers those two with a table search instead.
        differs = {"schemas", "table types"}
        with self.connect() as ours, self.connect("FreeTDS") as theirs:
            for name, call, width, _ in (c for c in self.CALLS if c[0] not in differs):
                with self.subTest(name):
                    self.assertEqual(self.rows(ours.cursor(), call, width), self.rows(theirs.cursor(), call, width))


if __name__ == "__main__":
    ENV = Environment()
    try:
        result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    finally:
        ENV.stop()
    sys.exit(0 if result.wasSuccessful() else 1)
