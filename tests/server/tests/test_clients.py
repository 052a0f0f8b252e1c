#!/usr/bin/python3
"""Checks the TDS test server with independent clients: FreeTDS tsql, and
pyodbc over FreeTDS's ODBC driver, for TDS versions 7.1 to 7.4 (and its
session multiplexing with FreeTDS's MARS).

usage: test_clients.py <path of tds-test-server>
"""
import ctypes
import datetime
import decimal
import json
import os
import subprocess
import struct
import sys
import tempfile
import time
import unittest
import uuid

import pyodbc

SERVER = None
FREETDS_DRIVER = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"
USER = os.environ.get("TARNELL_TEST_USER") or "tarnell"
PASSWORD = os.environ.get("TARNELL_TEST_PASSWORD") or "Tarnell-Test-1"
VERSIONS = ["7.1", "7.2", "7.3", "7.4"]


class Server:
    """A tds-test-server child process on an ephemeral port."""

    def __init__(self, *args):
        self.dir = tempfile.TemporaryDirectory()
        port_file = os.path.join(self.dir.name, "port")
        self.log = os.path.join(self.dir.name, "requests.log")
        self.proc = subprocess.Popen(
            [SERVER, "--port", "0", "--port-file", port_file, "--log", self.log, *args],
            stderr=subprocess.PIPE)
        for _ in range(300):
            if os.path.exists(port_file):
                with open(port_file) as f:
                    self.port = int(f.read())
                return
            if self.proc.poll() is not None:
                raise RuntimeError("server ended: " + self.proc.stderr.read().decode())
            time.sleep(0.05)
        raise RuntimeError("server did not write its port file")

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(timeout=30)
        err = self.proc.stderr.read().decode()
        self.proc.stderr.close()
        self.dir.cleanup()
        if code != 0 or "ERROR: AddressSanitizer" in err or "runtime error" in err:
            raise AssertionError("server exit %d:\n%s" % (code, err))


def odbc_environment():
    d = tempfile.mkdtemp()
    with open(os.path.join(d, "odbcinst.ini"), "w") as f:
        f.write("[FreeTDS]\nDriver=%s\n" % FREETDS_DRIVER)
    with open(os.path.join(d, "odbc.ini"), "w") as f:
        f.write("")
    os.environ["ODBCSYSINI"] = d
    os.environ["ODBCINI"] = os.path.join(d, "odbc.ini")


def datetimeoffset(raw):
    # SQL_SS_TIMESTAMPOFFSET_STRUCT, which pyodbc leaves to the application
    y, mo, d, h, mi, s, fraction, tzh, tzm = struct.unpack("<6hI2h", raw)
    tz = datetime.timezone(datetime.timedelta(hours=tzh, minutes=tzm))
    return (datetime.datetime(y, mo, d, h, mi, s, tzinfo=tz), fraction)


def connect(port, version="7.4", password=PASSWORD, database="tarnell"):
    con = pyodbc.connect(
        "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;UID=%s;PWD=%s;DATABASE=%s;TDS_Version=%s;ClientCharset=UTF-8"
        % (port, USER, password, database, version), autocommit=True, timeout=30)
    con.add_output_converter(-155, datetimeoffset)
    # sql_variant: FreeTDS hands the value over as UTF-16 text
    con.add_output_converter(-150, lambda raw: raw.decode("utf-16-le"))
    return con


TYPES_TABLE = """
CREATE TABLE all_types (
  id int IDENTITY(1,1) PRIMARY KEY,
  c_bit bit, c_tinyint tinyint, c_smallint smallint, c_int int NOT NULL, c_bigint bigint,
  c_real real, c_float float, c_decimal decimal(18,4), c_numeric numeric(38,10),
  c_money money, c_smallmoney smallmoney,
  c_date date, c_time time(7), c_datetime datetime, c_smalldatetime smalldatetime,
  c_datetime2 datetime2(7), c_dto datetimeoffset(7),
  c_char char(5), c_varchar varchar(20), c_nchar nchar(4), c_nvarchar nvarchar(30),
  c_varcharmax varchar(max), c_nvarcharmax nvarchar(max), c_varbinarymax varbinary(max),
  c_binary binary(4), c_varbinary varbinary(10), c_guid uniqueidentifier,
  c_text text, c_ntext ntext, c_image image, c_xml xml, c_variant sql_variant
)"""

TYPES_INSERT = """
INSERT INTO all_types (c_bit, c_tinyint, c_smallint, c_int, c_bigint, c_real, c_float, c_decimal, c_numeric,
  c_money, c_smallmoney, c_date, c_time, c_datetime, c_smalldatetime, c_datetime2, c_dto,
  c_char, c_varchar, c_nchar, c_nvarchar, c_varcharmax, c_nvarcharmax, c_varbinarymax,
  c_binary, c_varbinary, c_guid, c_text, c_ntext, c_image, c_xml, c_variant)
VALUES (1, 200, -32768, 2147483647, -9223372036854775808, 1.5, 3.141592653589793,
  12345678901234.5678, 1234567890123456789012345678.0123456789,
  922337203685477.5807, -214748.3648, '2024-02-29', '23:59:59.9999999', '2024-01-02 03:04:05.997',
  '2024-01-02 03:04:00', '0001-01-01 00:00:00.0000001', '2024-06-30 12:00:00.1234567 +05:30',
  'ab', 'hello', N'Äß', N'Grüße 世界 \U0001F600', REPLICATE_ME, N'long ' , 0x0102,
  0xDEADBEEF, 0x00FF, '6F9619FF-8B86-D011-B42D-00C04FC964FF', 'text value', N'ntext välue', 0xCAFE,
  N'<a>1</a>', 42)
"""


def call_with_outputs(port, version, call, params):
    """Runs an ODBC call escape through tdsodbc with bound output parameters
    (pyodbc has none), over unixODBC's C interface. params: ("int" | "text",
    direction, value) with direction 1 input, 2 input/output, 4 output.
    Returns the parameter values after the results are consumed."""
    odbc = ctypes.CDLL("libodbc.so.2")
    env, dbc, stmt = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()

    def check(rc, what):
        if rc not in (0, 1, 100):
            raise AssertionError("%s failed: %d" % (what, rc))
        return rc
    check(odbc.SQLAllocHandle(1, None, ctypes.byref(env)), "env")
    check(odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0), "version")
    check(odbc.SQLAllocHandle(2, env, ctypes.byref(dbc)), "dbc")
    conn = ("DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;UID=%s;PWD=%s;DATABASE=tarnell;TDS_Version=%s;ClientCharset=UTF-8"
            % (port, USER, PASSWORD, version)).encode()
    check(odbc.SQLDriverConnect(dbc, None, conn, -3, None, 0, None, 0), "connect")
    check(odbc.SQLAllocHandle(3, dbc, ctypes.byref(stmt)), "stmt")
    buffers = []
    for i, (kind, direction, value) in enumerate(params):
        ind = ctypes.c_long(0)
        if kind == "int":
            buf = ctypes.c_int(value or 0)
            rc = odbc.SQLBindParameter(stmt, i + 1, direction, -16, 4, 0, 0, ctypes.byref(buf), 4, ctypes.byref(ind))
        else:
            buf = ctypes.create_string_buffer((value or "").encode(), 64)
            ind.value = -3  # null-terminated
            rc = odbc.SQLBindParameter(stmt, i + 1, direction, 1, -9, 20, 0, buf, 64, ctypes.byref(ind))
        check(rc, "bind")
        buffers.append((kind, buf, ind))
    check(odbc.SQLExecDirect(stmt, call.encode(), -3), "execute")
    while check(odbc.SQLMoreResults(stmt), "more results") != 100:
        pass
    out = [b.value if k == "int" else b.value.decode() for k, b, _ in buffers]
    odbc.SQLFreeHandle(3, stmt)
    odbc.SQLDisconnect(dbc)
    odbc.SQLFreeHandle(2, dbc)
    odbc.SQLFreeHandle(1, env)
    return out


class ClientTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        odbc_environment()
        cls.server = Server("--db", "tarnell=:memory:", "--db", "second=:memory:")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_tsql_create_insert_select(self):
        for version in VERSIONS:
            with self.subTest(version=version):
                table = "tsql_" + version.replace(".", "_")
                script = (
                    "CREATE TABLE %s (id int, name nvarchar(20), price decimal(10,2), at datetime)\ngo\n"
                    "INSERT INTO %s VALUES (1, N'alpha', 12.50, '2024-01-02 03:04:05')\ngo\n"
                    "INSERT INTO %s VALUES (2, N'beta', -0.75, NULL)\ngo\n"
                    "SELECT id, name, price FROM %s ORDER BY id\ngo\nexit\n" % (table, table, table, table))
                env = dict(os.environ, TDSVER=version)
                out = subprocess.run(
                    ["tsql", "-H", "127.0.0.1", "-p", str(self.server.port), "-U", USER, "-P", PASSWORD],
                    input=script.encode(), capture_output=True, env=env, timeout=60).stdout.decode()
                self.assertIn("1\talpha\t12.50", out)
                self.assertIn("2\tbeta\t-0.75", out)
                self.assertIn("(2 rows affected)", out)

    def test_every_type_reads_back(self):
        expected_common = {
            "c_bit": True, "c_tinyint": 200, "c_smallint": -32768, "c_int": 2147483647,
            "c_bigint": -9223372036854775808, "c_real": 1.5, "c_float": 3.141592653589793,
            "c_decimal": decimal.Decimal("12345678901234.5678"),
            "c_numeric": decimal.Decimal("1234567890123456789012345678.0123456789"),
            "c_money": decimal.Decimal("922337203685477.5807"),
            "c_smallmoney": decimal.Decimal("-214748.3648"),
            "c_datetime": datetime.datetime(2024, 1, 2, 3, 4, 5, 997000),
            "c_smalldatetime": datetime.datetime(2024, 1, 2, 3, 4),
            "c_char": "ab   ", "c_varchar": "hello", "c_nchar": "Äß  ",
            "c_nvarchar": "Grüße 世界 \U0001F600", "c_varcharmax": "x" * 9000,
            "c_nvarcharmax": "long ", "c_varbinarymax": b"\x01\x02",
            "c_binary": b"\xde\xad\xbe\xef", "c_varbinary": b"\x00\xff",
            "c_text": "text value", "c_ntext": "ntext välue", "c_image": b"\xca\xfe",
            "c_xml": "<a>1</a>", "c_variant": "42",
        }
        for version in VERSIONS:
            with self.subTest(version=version):
                con = connect(self.server.port, version)
                cur = con.cursor()
                cur.execute("IF OBJECT_ID('all_types') IS NOT NULL DROP TABLE all_types")
                cur.execute(TYPES_TABLE)
                cur.execute(TYPES_INSERT.replace("REPLICATE_ME", "'" + "x" * 9000 + "'"))
                self.assertEqual(cur.rowcount, 1)
                cur.execute("SELECT * FROM all_types")
                row = cur.fetchone()
                names = [d[0] for d in cur.description]
                got = dict(zip(names, row))
                for name, value in expected_common.items():
                    self.assertEqual(got[name], value, name)
                self.assertEqual(str(got["c_guid"]).upper(), "6F9619FF-8B86-D011-B42D-00C04FC964FF")
                if version >= "7.3":
                    self.assertEqual(got["c_date"], datetime.date(2024, 2, 29))
                    self.assertEqual(got["c_datetime2"], datetime.datetime(1, 1, 1, 0, 0, 0, 0))
                    self.assertEqual(got["c_time"], datetime.time(23, 59, 59, 999999))
                    offset = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
                    self.assertEqual(got["c_dto"], (datetime.datetime(2024, 6, 30, 12, 0, tzinfo=offset), 123456700))
                else:
                    # below 7.3 the server sends date and time types as text, like SQL Server
                    self.assertEqual(got["c_date"], "2024-02-29")
                    self.assertEqual(got["c_time"], "23:59:59.9999999")
                    self.assertEqual(got["c_datetime2"], "0001-01-01 00:00:00.0000001")
                    self.assertEqual(got["c_dto"], "2024-06-30 12:00:00.1234567 +05:30")
                con.close()

    def test_variants_keep_their_base_types(self):
        # A value cast to sql_variant goes as a variant of its own type (base type
        # byte, properties, value); tsql reads each as that type, in its own formats
        # (dates to the minute): a datetimeoffset at its offset's time, bytes as hex.
        cases = [
            ("CAST('2020-06-15 12:34:56.1234567 +05:30' AS datetimeoffset(7))", "Jun 15 2020 12:34PM"),
            ("CAST(0x00FF AS varbinary(10))", "00ff"),
            ("CAST(0x01 AS binary(4))", "01000000"),
            ("CAST(1 AS bit)", "1"),
            ("CAST('12:34:56.789' AS time(3))", "Jan  1 1900 12:34PM"),
            ("CAST('2020-06-15' AS date)", "Jun 15 2020 12:00AM"),
            ("CAST(12345.678 AS decimal(10,4))", "12345.6780"),
            ("CAST(-7 AS smallint)", "-7"),
            ("CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier)", "6F9619FF-8B86-D011-B42D-00C04FC964FF"),
            ("CAST(2.2250738585072014e-308 AS float)", "2.2250738585072014e-308"),
            ("CAST(N'Grüße' AS nvarchar(10))", "Grüße"),
        ]
        script = "SELECT " + ", ".join("CAST(%s AS sql_variant)" % value for value, _ in cases) + "\ngo\nexit\n"
        out = subprocess.run(
            ["tsql", "-H", "127.0.0.1", "-p", str(self.server.port), "-U", USER, "-P", PASSWORD],
            input=script.encode(), capture_output=True, env=dict(os.environ, TDSVER="7.4"), timeout=60).stdout.decode()
        row = [line for line in out.splitlines() if "Gr" in line]
        self.assertEqual(len(row), 1, out)
        self.assertEqual(row[0].split("\t")[-len(cases):], [text for _, text in cases])

    def test_identity_nullable_and_counts(self):
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("CREATE TABLE counted (id int IDENTITY(10,1), v nvarchar(10) NULL)")
        cur.execute("INSERT INTO counted (v) VALUES (N'a'), (NULL), (N'c')")
        self.assertEqual(cur.rowcount, 3)
        cur.execute("SELECT SCOPE_IDENTITY(), @@IDENTITY, @@ROWCOUNT")
        self.assertEqual([int(x) for x in cur.fetchone()], [12, 12, 3])
        cur.execute("SELECT id, v FROM counted ORDER BY id")
        self.assertEqual([tuple(r) for r in cur.fetchall()], [(10, "a"), (11, None), (12, "c")])
        self.assertEqual(cur.description[1][6], True)  # nullable
        cur.execute("UPDATE counted SET v = N'z' WHERE id >= 11")
        self.assertEqual(cur.rowcount, 2)
        cur.execute("DELETE FROM counted")
        self.assertEqual(cur.rowcount, 3)

    def test_row_versions_hints_default_values_and_identity_insert(self):
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("CREATE TABLE versioned (id int IDENTITY, v nvarchar(10) DEFAULT N'dflt', rv rowversion)")
        cur.execute("INSERT INTO versioned DEFAULT VALUES")
        cur.execute("INSERT INTO versioned (v) VALUES (N'b')")
        cur.execute("SELECT id, v, rv FROM versioned WITH (NOLOCK) ORDER BY id")
        rows = [tuple(r) for r in cur.fetchall()]
        self.assertEqual([r[:2] for r in rows], [(1, "dflt"), (2, "b")])
        self.assertEqual(len(rows[0][2]), 8)
        self.assertLess(rows[0][2], rows[1][2])
        self.assertEqual(cur.description[2][1], bytearray)
        # Every change of a row gives it a new, higher row version; others keep theirs.
        cur.execute("UPDATE versioned SET v = N'c' WHERE id = 1")
        cur.execute("SELECT rv FROM versioned WITH (UPDLOCK, ROWLOCK, HOLDLOCK) WHERE id = 1")
        changed = cur.fetchone()[0]
        self.assertGreater(changed, rows[1][2])
        cur.execute("SELECT rv FROM versioned WITH (TABLOCKX, HOLDLOCK) WHERE id = 2")
        self.assertEqual(cur.fetchone()[0], rows[1][2])
        # Explicit identity values only under IDENTITY_INSERT; row versions never.
        cases = [
            ("INSERT INTO versioned (id, v) VALUES (7, N'x')", "IDENTITY_INSERT is set to OFF"),
            ("INSERT INTO versioned (v, rv) VALUES (N'x', 0x01)", "Cannot insert an explicit value into a timestamp"),
            ("UPDATE versioned SET rv = 0x01", "Cannot update a timestamp column"),
            ("SET IDENTITY_INSERT counted_missing ON", "Invalid object name"),
        ]
        for sql, text in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(pyodbc.Error) as e:
                    cur.execute(sql)
                self.assertIn(text, str(e.exception))
        cur.execute("SET IDENTITY_INSERT versioned ON")
        cur.execute("INSERT INTO versioned (id, v) VALUES (7, N'x')")
        cur.execute("SET IDENTITY_INSERT versioned OFF")
        cur.execute("SELECT id FROM versioned ORDER BY id")
        self.assertEqual([r[0] for r in cur.fetchall()], [1, 2, 7])

    def test_decimals_and_dates_compare_by_value(self):
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("CREATE TABLE priced (d decimal(10,2), m money, at datetime2(3))")
        cur.execute("INSERT INTO priced VALUES (12.50, 1.5, '2024-01-01'), (9.75, -3, '2024-01-01 10:00'), "
                    "(100, 20, '2023-12-31 23:59:59.999')")
        cur.execute("SELECT d FROM priced WHERE d > 10 ORDER BY d")
        self.assertEqual([r[0] for r in cur.fetchall()], [decimal.Decimal("12.50"), decimal.Decimal("100.00")])
        cur.execute("SELECT COUNT(*) FROM priced WHERE d = 12.5 OR m < 0")
        self.assertEqual(cur.fetchone()[0], 2)
        cur.execute("SELECT d FROM priced WHERE at = '2024-01-01'")
        self.assertEqual([r[0] for r in cur.fetchall()], [decimal.Decimal("12.50")])
        cur.execute("SELECT d FROM priced ORDER BY at DESC")
        self.assertEqual([r[0] for r in cur.fetchall()],
                         [decimal.Decimal("9.75"), decimal.Decimal("12.50"), decimal.Decimal("100.00")])

    def test_conversions_that_depend_on_the_source_type(self):
        # nvarchar becomes UTF-16LE bytes, varchar its code page's; time, datetime2 and
        # datetimeoffset as text show as many fraction digits as their scale.
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("CREATE TABLE typed (n nvarchar(10), v varchar(10), t3 time(3), t0 time(0), "
                    "d2 datetime2(2), o1 datetimeoffset(1))")
        cur.execute("INSERT INTO typed VALUES (N'a\u00e9\u20ac', 'a\u00e9', '12:34:56.1234', '12:34:56.4', "
                    "'2024-01-02 03:04:05.678', '2024-01-02 03:04:05.26 +01:00')")
        cur.execute("SELECT CAST(n AS varbinary(10)), CAST(v AS varbinary(10)), CAST(N'\u00e9' AS varbinary(4)), "
                    "CAST('\u00e9' AS varbinary(4)), CONVERT(varbinary(max), typed.n) FROM typed")
        self.assertEqual(list(cur.fetchone()), [b"a\x00\xe9\x00\xac\x20", b"a\xe9", b"\xe9\x00", b"\xe9",
                                                b"a\x00\xe9\x00\xac\x20"])
        cur.execute("SELECT CONVERT(varchar, t3), CAST(t0 AS nvarchar(20)), CONVERT(varchar(30), d2), "
                    "CAST(o1 AS varchar(40)), CONVERT(varchar, CAST('01:02:03.45678' AS time(4))) FROM typed")
        self.assertEqual(list(cur.fetchone()), ["12:34:56.123", "12:34:56", "2024-01-02 03:04:05.68",
                                                "2024-01-02 03:04:05.3 +01:00", "01:02:03.4568"])

    def test_alter_table_add_keeps_declared_types(self):
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("CREATE TABLE grown (a int); INSERT INTO grown VALUES (1)")
        cur.execute("ALTER TABLE grown ADD price decimal(9,3) NULL, at date DEFAULT '2024-03-04'")
        cur.execute("UPDATE grown SET price = 2.5")
        cur.execute("SELECT a, price, at FROM grown")
        self.assertEqual(tuple(cur.fetchone()), (1, decimal.Decimal("2.500"), datetime.date(2024, 3, 4)))
        cur.execute("DROP TABLE IF EXISTS grown")
        cur.execute("SELECT OBJECT_ID('grown')")
        self.assertIsNone(cur.fetchone()[0])

    def test_several_results_in_one_batch(self):
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("SELECT 1 AS a; SELECT N'two' AS b, 2.50 AS c SELECT TOP 2 x FROM (SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 3) q ORDER BY x")
        self.assertEqual(cur.fetchall()[0][0], 1)
        self.assertTrue(cur.nextset())
        row = cur.fetchall()[0]
        self.assertEqual((row[0], row[1]), ("two", decimal.Decimal("2.50")))
        self.assertTrue(cur.nextset())
        self.assertEqual([r[0] for r in cur.fetchall()], [1, 2])
        self.assertFalse(cur.nextset())

    def test_variables_and_functions(self):
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("""SET NOCOUNT ON
            DECLARE @n int = 41, @s nvarchar(10) = N'ab'
            SET @n += 1
            SELECT @n AS n, @s + N'c' AS s, LEN(N'xy  ') AS l, ISNULL(NULL, 7) AS i,
                   CAST('2024-05-06' AS date) AS d, CONVERT(decimal(5,2), '3.14159') AS dec, [n] = 5""")
        row = cur.fetchone()
        self.assertEqual(list(row), [42, "abc", 2, 7, datetime.date(2024, 5, 6), decimal.Decimal("3.14"), 5])
        cur.execute("SELECT @@SPID, DB_NAME(), GETDATE()")
        spid, db, now = cur.fetchone()
        self.assertGreaterEqual(spid, 51)
        self.assertEqual(db, "tarnell")
        self.assertIsInstance(now, datetime.datetime)

    def test_use_and_second_database(self):
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("USE second; CREATE TABLE only_here (a int); INSERT INTO only_here VALUES (5)")
        cur.execute("SELECT DB_NAME(), a FROM only_here")
        self.assertEqual(tuple(cur.fetchone()), ("second", 5))
        other = connect(self.server.port, database="tarnell").cursor()
        with self.assertRaises(pyodbc.Error) as e:
            other.execute("SELECT a FROM only_here")
        self.assertIn("Invalid object name 'only_here'", str(e.exception))

    def test_errors_as_sql_server_reports_them(self):
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("CREATE TABLE keyed (id int PRIMARY KEY, v int NOT NULL)")
        cur.execute("INSERT INTO keyed VALUES (1, 1)")
        cases = [
            ("SELEC 1", "42000", "Incorrect syntax near"),
            ("SELECT * FROM missing_table", "42S02", "Invalid object name 'missing_table'"),
            ("SELECT nope FROM keyed", "42S22", "Invalid column name 'nope'"),
            ("INSERT INTO keyed VALUES (1, 2)", "23000", "Cannot insert duplicate key"),
            ("INSERT INTO keyed VALUES (2, NULL)", "23000", "Cannot insert the value NULL"),
            ("SELECT 1 / 0", "22012", "Divide by zero error encountered"),
            ("RAISERROR('custom %s %d', 16, 3, N'text', 7)", "42000", "custom text 7"),
            ("THROW 50001, N'thrown', 1", "42000", "thrown"),
        ]
        for sql, state, text in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(pyodbc.Error) as e:
                    cur.execute(sql)
                    cur.fetchall()
                self.assertIn(text, str(e.exception))

    def test_transactions(self):
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("CREATE TABLE tx (a int)")
        cur.execute("BEGIN TRAN; INSERT INTO tx VALUES (1); SAVE TRAN s1; INSERT INTO tx VALUES (2); ROLLBACK TRAN s1; COMMIT")
        cur.execute("BEGIN TRANSACTION; INSERT INTO tx VALUES (3); ROLLBACK")
        cur.execute("SELECT a, @@TRANCOUNT FROM tx")
        self.assertEqual([tuple(r) for r in cur.fetchall()], [(1, 0)])

    def test_parameterized_queries_of_every_type(self):
        # tdsodbc sends these as sp_prepexec / sp_executesql RPCs.
        values = [
            ("bit", True), ("tinyint", 200), ("smallint", -32768), ("int", 2147483647),
            ("bigint", -9223372036854775808), ("float", 3.141592653589793),
            ("decimal(18,4)", decimal.Decimal("-12345678901234.5678")),
            ("numeric(38,10)", decimal.Decimal("1234567890123456789012345678.0123456789")),
            ("date", datetime.date(2024, 2, 29)), ("time(0)", datetime.time(23, 59, 58)),
            ("datetime2(6)", datetime.datetime(2024, 1, 2, 3, 4, 5)),
            ("varchar(20)", "hello"), ("nvarchar(30)", "Grüße 世界"), ("nvarchar(max)", "long " * 2000 + "end"),
            ("varbinary(20)", b"\x00\xff\x10"), ("varbinary(max)", bytes(range(256)) * 40),
            ("uniqueidentifier", "6F9619FF-8B86-D011-B42D-00C04FC964FF"),
        ]
        for version in ["7.3", "7.4"]:
            with self.subTest(version=version):
                con = connect(self.server.port, version)
                cur = con.cursor()
                table = "params_" + version.replace(".", "")
                cur.execute("CREATE TABLE %s (%s)" % (table, ", ".join("c%d %s" % (i, t) for i, (t, _) in enumerate(values))))
                cur.execute("INSERT INTO %s VALUES (%s)" % (table, ", ".join("?" * len(values))), *[v for _, v in values])
                cur.execute("INSERT INTO %s (c3) VALUES (?)" % table, 7)
                cur.execute("UPDATE %s SET c11 = ? WHERE c3 = ?" % table, None, 7)
                self.assertEqual(cur.rowcount, 1)
                row = cur.execute("SELECT * FROM %s WHERE c3 = ? AND c7 > ?" % table, 2147483647, decimal.Decimal("1.5")).fetchone()
                for (t, v), got in zip(values, row):
                    want = str(v) if t == "uniqueidentifier" else v
                    self.assertEqual(got, want, t)
                row = cur.execute("SELECT c3, c11 FROM %s WHERE c3 = ?" % table, 7).fetchone()
                self.assertEqual(tuple(row), (7, None))
                self.assertEqual(cur.execute("SELECT ? + 1, ?", 41, "x").fetchone()[0], 42)
                con.close()
        with open(self.server.log) as f:
            log = [json.loads(line) for line in f]
        rpcs = [e["text"] for e in log if e["type"] == "rpc"]
        self.assertTrue(any("int = 7" in r and "sp_prep" in r for r in rpcs), rpcs[-5:])
        self.assertTrue(any("numeric(" in r and "1234567890123456789012345678.0123456789" in r for r in rpcs))

    def test_rpc_errors(self):
        con = connect(self.server.port)
        cur = con.cursor()
        with self.assertRaises(pyodbc.Error) as e:
            cur.execute("SELECT * FROM no_such_table WHERE a = ?", 1)
        self.assertIn("no_such_table", str(e.exception))
        self.assertEqual(cur.execute("SELECT ?", 5).fetchone()[0], 5)  # the session goes on

    def test_commit_and_rollback_through_the_driver(self):
        # tdsodbc sends transaction-manager requests with the descriptor in ALL_HEADERS.
        for version in ["7.3", "7.4"]:
            with self.subTest(version=version):
                con = connect(self.server.port, version)
                cur = con.cursor()
                table = "txn_" + version.replace(".", "")
                cur.execute("CREATE TABLE %s (a int, b nvarchar(10))" % table)
                con.autocommit = False
                cur.execute("INSERT INTO %s VALUES (?, ?)" % table, 1, "kept")
                con.commit()
                cur.execute("INSERT INTO %s VALUES (?, ?)" % table, 2, "undone")
                self.assertEqual(cur.execute("SELECT COUNT(*) FROM %s" % table).fetchone()[0], 2)
                con.rollback()
                con.autocommit = True
                rows = cur.execute("SELECT a, b, @@TRANCOUNT FROM %s" % table).fetchall()
                self.assertEqual([tuple(r) for r in rows], [(1, "kept", 0)])
                con.close()
        with open(self.server.log) as f:
            log = f.read()
        self.assertIn('"type":"transaction","text":"rollback', log)

    def test_procedures_in_batches(self):
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("CREATE TABLE proc_rows (a int, b nvarchar(10))")
        cur.execute("""CREATE PROCEDURE dbo.add_row @a int, @b nvarchar(10) = N'default', @count int OUTPUT
AS
INSERT INTO proc_rows VALUES (@a, @b);
SELECT @count = COUNT(*) FROM proc_rows;
IF @a < 0 RETURN -1
RETURN 7""")
        row = cur.execute("DECLARE @c int, @r int; EXEC @r = add_row 5, @count = @c OUTPUT; SELECT @r, @c").fetchone()
        self.assertEqual(tuple(row), (7, 1))
        row = cur.execute("DECLARE @c int, @r int; EXEC @r = add_row -1, N'x', @c OUTPUT; SELECT @r, @c").fetchone()
        self.assertEqual(tuple(row), (-1, 2))
        cur.execute("{CALL add_row (?, ?, ?)}", 6, "rpc", 0)  # an RPC by name
        rows = cur.execute("SELECT a, b FROM proc_rows ORDER BY a").fetchall()
        self.assertEqual([tuple(r) for r in rows], [(-1, "x"), (5, "default"), (6, "rpc")])
        cur.execute("EXEC tds_two_results")
        self.assertEqual([tuple(r) for r in cur.fetchall()], [(1, "one")])
        self.assertTrue(cur.nextset())
        self.assertEqual(cur.fetchone()[0], decimal.Decimal("2.50"))
        cur.execute("EXEC tds_error_after_row")
        self.assertEqual(cur.fetchone()[0], 1)
        with self.assertRaises(pyodbc.Error) as e:
            cur.nextset()
        self.assertIn("error after a row", str(e.exception))
        with self.assertRaises(pyodbc.Error) as e:
            cur.execute("EXEC no_such_procedure")
        self.assertIn("2812", str(e.exception))
        cur.execute("DROP PROCEDURE add_row")
        with self.assertRaises(pyodbc.Error):
            cur.execute("EXEC add_row 1")

    def test_output_parameters_and_return_value_through_the_driver(self):
        # Every TDS 7 version writes RETURNVALUE as ordinal, name, status, user type, flags, type, value.
        for version in VERSIONS:
            with self.subTest(version=version):
                got = call_with_outputs(self.server.port, version, "{? = CALL tds_in_out(?, ?)}",
                                        [("int", 4, None), ("int", 2, 21), ("text", 2, "hi")])
                self.assertEqual(got, [0, 42, "hi!"])
                got = call_with_outputs(self.server.port, version, "{? = CALL tds_return_value(?)}",
                                        [("int", 4, None), ("int", 1, 4)])
                self.assertEqual(got, [5, 4])
        with open(self.server.log) as f:
            self.assertIn("tds_in_out int = 21 OUTPUT, nvarchar(20) = 'hi' OUTPUT", f.read())

    def test_odbc_escape_clauses(self):
        # tsql sends the text as written: every clause reaches the server in its brace form.
        script = (
            "SELECT {d '2024-02-29'}, {ts '2024-01-31 10:20:30'}, {fn LENGTH('abc  ')}, {fn LOCATE('c', 'abcabc', 4)}\ngo\n"
            "SELECT CONVERT(varchar(36), {guid '6F9619FF-8B86-D011-B42D-00C04FC964FF'}), {fn CONVERT('12', SQL_INTEGER)} + 1\ngo\n"
            "SELECT CASE WHEN 'a%b' LIKE 'a\\%b' {escape '\\'} THEN 'yes' ELSE 'no' END AS e1, "
            "CASE WHEN 'axb' LIKE 'a\\%b' {escape '\\'} THEN 'yes' ELSE 'no' END AS e2\ngo\n"
            "{call tds_return_value(3)}\ngo\nSELECT {xyz 1}\ngo\n"
            "CREATE TABLE esc_a (x int)\ngo\nCREATE TABLE esc_b (x int, y nvarchar(5))\ngo\n"
            "INSERT INTO esc_a VALUES (1), (2)\ngo\nINSERT INTO esc_b VALUES (1, N'one')\ngo\n"
            "SELECT esc_a.x, esc_b.y FROM {oj esc_a LEFT OUTER JOIN esc_b ON esc_a.x = esc_b.x} ORDER BY esc_a.x\ngo\n"
            "SELECT {fn DAYOFMONTH('2024-02-29')}, {fn MONTH('2024-02-29')}, {fn YEAR('2024-02-29')}, "
            "{fn HOUR('2024-02-29 13:14:15')}, {fn DAYNAME('2024-02-29')}, {fn DAYOFWEEK('2024-02-25')}, "
            "{fn TRUNCATE(-1.27, 1)}, ROUND(1.25, 1, 0), {fn REPEAT('ab', 2)}, {fn IFNULL(NULL, 'z')}, "
            "{fn SPACE(2)} + 'x'\ngo\n"
            "SELECT {fn TIMESTAMPDIFF(SQL_TSI_DAY, {d '2024-02-28'}, {d '2024-03-01'})}, "
            "DATEDIFF(week, '2024-02-24', '2024-02-25'), DATEDIFF(month, '2024-01-31', '2024-03-01'), "
            "DATEDIFF(hour, '2024-01-01 10:59', '2024-01-01 11:00')\ngo\n"
            "exit\n")
        run = subprocess.run(
            ["tsql", "-H", "127.0.0.1", "-p", str(self.server.port), "-U", USER, "-P", PASSWORD],
            input=script.encode(), capture_output=True, env=dict(os.environ, TDSVER="7.4"), timeout=60)
        out = run.stdout.decode() + run.stderr.decode()
        self.assertIn("Feb 29 2024 12:00AM\tJan 31 2024 10:20AM\t3\t6", out)
        self.assertIn("6F9619FF-8B86-D011-B42D-00C04FC964FF\t13", out)
        self.assertIn("e1\te2\nyes\tno", out)
        self.assertIn("(return status = 4)", out)
        self.assertIn("Incorrect syntax near 'xyz'", out)
        self.assertIn("1\tone\n2\tNULL", out)
        self.assertIn("29\t2\t2024\t13\tThursday\t1\t-1.20\t1.30\tabab\tz\t  x", out)
        self.assertIn("2\t1\t2\t1\n", out)
        # tdsodbc passes scalar functions on unchanged (it rewrites the other clauses itself).
        con = connect(self.server.port)
        cur = con.cursor()
        row = cur.execute("SELECT {fn UCASE({fn LCASE('aB')})}, {fn CONVERT(3.5, SQL_VARCHAR(10))}, {fn MOD(7, 3)}, "
                          "{fn CURDATE()}").fetchone()
        self.assertEqual(tuple(row), ("AB", "3.5", 1, datetime.date.today()))
        row = cur.execute("SELECT {fn TIMESTAMPADD(SQL_TSI_MINUTE, 90, '2024-01-01 23:00')}, "
                          "DATEADD(month, 1, '2024-01-31'), "
                          "DATEADD(hour, 5, CONVERT(datetime2(7), '2024-01-01 22:30:00.1234567')), "
                          "DATEADD(week, 1, CONVERT(date, '2024-01-01'))").fetchone()
        self.assertEqual(tuple(row), (datetime.datetime(2024, 1, 2, 0, 30), datetime.datetime(2024, 2, 29),
                                      datetime.datetime(2024, 1, 2, 3, 30, 0, 123456), datetime.date(2024, 1, 8)))
        con.close()
        with open(self.server.log) as f:
            log = f.read()
        self.assertIn("{fn UCASE({fn LCASE('aB')})}", log)

    def test_catalog_functions(self):
        # tdsodbc answers SQLTables/SQLColumns/SQLPrimaryKeys with sp_tables, sp_columns and sp_pkeys.
        for version in ["7.3", "7.4"]:
            with self.subTest(version=version):
                con = connect(self.server.port, version)
                cur = con.cursor()
                table = "cat_" + version.replace(".", "")
                cur.execute("CREATE TABLE %s (id int NOT NULL, part nvarchar(20) NOT NULL, price decimal(9,2), "
                            "at datetime2(3), PRIMARY KEY (id, part))" % table)
                tables = [tuple(r)[:4] for r in cur.tables(table=table)]
                self.assertEqual(tables, [("tarnell", "dbo", table, "TABLE")])
                self.assertIn(table, [r.table_name for r in cur.tables(tableType="TABLE")])
                cols = [(r.column_name, r.data_type, r.type_name, r.column_size, r.decimal_digits, r.nullable,
                         r.ordinal_position, r.is_nullable) for r in cur.columns(table=table)]
                self.assertEqual(cols, [("id", 4, "int", 10, 0, 0, 1, "NO"),
                                        ("part", -9, "nvarchar", 20, None, 0, 2, "NO"),
                                        ("price", 3, "decimal", 9, 2, 1, 3, "YES"),
                                        ("at", 93, "datetime2", 23, 3, 1, 4, "YES")])
                keys = [(r.column_name, r.key_seq) for r in cur.primaryKeys(table)]
                self.assertEqual(keys, [("id", 1), ("part", 2)])
                types = [(r.type_name, r.data_type) for r in cur.getTypeInfo(pyodbc.SQL_INTEGER)]
                self.assertIn(("int", 4), types)
                con.close()

    def test_catalog_procedures_walk(self):
        # Every catalog call of an ODBC driver: tdsodbc's RPCs (named arguments) behind pyodbc's
        # catalog functions, and the EXEC batches with positional arguments and a database prefix.
        con = connect(self.server.port)
        cur = con.cursor()
        for sql in ["CREATE TABLE walk_p (id int NOT NULL, part nchar(4) NOT NULL, note varchar(30) UNIQUE, "
                    "CONSTRAINT pk_walk_p PRIMARY KEY (id, part))",
                    "CREATE TABLE walk_c (n int PRIMARY KEY, pid int, ppart nchar(4), at datetime2(0), "
                    "CONSTRAINT fk_walk_c FOREIGN KEY (pid, ppart) REFERENCES walk_p (id, part) ON DELETE CASCADE)",
                    "CREATE TABLE walkxp (a int)",
                    "CREATE INDEX ix_walk_c ON walk_c (ppart DESC, pid)",
                    "INSERT INTO walk_p VALUES (1, 'a', 'x')", "INSERT INTO walk_p VALUES (2, 'b', NULL)",
                    "CREATE PROCEDURE walk_proc @a int, @b nvarchar(10) = N'x' OUTPUT AS SELECT @a"]:
            cur.execute(sql)
        db = ("tarnell", "dbo")
        databases = [(name, None, None, None, None) for name in ["master", "second", "tarnell"]]
        fk = db + ("walk_p",), db + ("walk_c",)
        pk_rows = [(0, "walk_p", "pk_walk_p", 1, 1, "id", "A", 2), (0, "walk_p", "pk_walk_p", 1, 2, "part", "A", 2),
                   (0, "walk_p", "UQ__walk_p__note", 3, 1, "note", "A", 2)]
        privileges = [db + ("walk_p", "dbo", "dbo", p, "YES") for p in ["DELETE", "INSERT", "REFERENCES", "SELECT", "UPDATE"]]
        cases = [
            (lambda: cur.foreignKeys(table="walk_p"),
             [fk[0] + ("id",) + fk[1] + ("pid", 1, 1, 0, "fk_walk_c", "pk_walk_p", 7),
              fk[0] + ("part",) + fk[1] + ("ppart", 2, 1, 0, "fk_walk_c", "pk_walk_p", 7)]),
            (lambda: [r[6:9] for r in cur.foreignKeys(foreignTable="walk_c")], [("walk_c", "pid", 1), ("walk_c", "ppart", 2)]),
            (lambda: cur.statistics("walk_p"),
             [db + ("walk_p", None, None, None, 0, None, None, None, 2, None, None)] +
             [db + ("walk_p", nu, q, name, t, seq, col, coll, card, None, None) for nu, q, name, t, seq, col, coll, card in pk_rows]),
            (lambda: [(r.index_name, r.non_unique, r.type, r.ordinal_position, r.column_name, r.asc_or_desc)
                      for r in cur.statistics("walk_c")][1:],
             [("PK__walk_c", 0, 1, 1, "n", "A"), ("ix_walk_c", 1, 3, 1, "ppart", "D"), ("ix_walk_c", 1, 3, 2, "pid", "A")]),
            (lambda: cur.rowIdColumns("walk_p"), [(0, "id", 4, "int", 10, 4, 0, 1), (0, "part", -8, "nchar", 4, 8, None, 1)]),
            (lambda: cur.rowVerColumns("walk_p"), []),
            (lambda: cur.procedures(procedure="walk%"), [db + ("walk_proc;1", -1, -1, -1, None, 2)]),
            (lambda: [(r.column_name, r.column_type, r.data_type, r.type_name, r.column_size, r.ordinal_position)
                      for r in cur.procedureColumns(procedure="walk_proc")],
             [("@RETURN_VALUE", 5, 4, "int", 10, 0), ("@a", 1, 4, "int", 10, 1), ("@b", 2, -9, "nvarchar", 10, 2)]),
            (lambda: cur.tables(catalog="%", schema="", table=""), databases),
            (lambda: cur.tables(table="walk%"), [db + (t, "TABLE", None) for t in ["walk_c", "walk_p", "walkxp"]]),
            # The EXEC forms: positional arguments, NULL, N'' and the database prefix.
            (lambda: cur.execute("EXEC sp_tables N'walk[_]p',N'%',NULL,N'''TABLE'',''VIEW'''"), [db + ("walk_p", "TABLE", None)]),
            (lambda: cur.execute("EXEC [tarnell].sys.sp_tables N'walk_c',N'dbo',N'TARNELL',NULL"), [db + ("walk_c", "TABLE", None)]),
            (lambda: cur.execute("EXEC sp_tableswc N'',N'',N'%',NULL"), databases),
            (lambda: cur.execute("EXEC sp_tables N'',N'%',N'',NULL"), [(None, "dbo", None, None, None)]),
            (lambda: cur.execute("EXEC sp_tables N'',N'',N'',N'%'"),
             [(None, None, None, t, None) for t in ["SYSTEM TABLE", "TABLE", "VIEW"]]),
            (lambda: [(r[3], r[4], r[13]) for r in cur.execute("EXEC sp_columns N'walk_c',N'%',NULL,N'at',2")], [("at", 11, 9)]),
            (lambda: [(r[3], r[4], r[13]) for r in cur.execute("EXEC sp_columns N'walk_c',N'%',NULL,N'at',3")], [("at", 93, 9)]),
            (lambda: cur.execute("EXEC [master].sys.sp_columns N'walk_c',N'%',N'master',NULL,3"), []),
            (lambda: cur.execute("EXEC sp_pkeys N'walk_p',NULL,NULL"),
             [db + ("walk_p", "id", 1, "pk_walk_p"), db + ("walk_p", "part", 2, "pk_walk_p")]),
            (lambda: [r[3:9] for r in cur.execute("EXEC sp_fkeys N'walk_p',NULL,NULL,N'walk_c',NULL,NULL")],
             [("id", "tarnell", "dbo", "walk_c", "pid", 1), ("part", "tarnell", "dbo", "walk_c", "ppart", 2)]),
            (lambda: [(r[5], r[8]) for r in cur.execute("EXEC sp_statistics N'walk_c',NULL,NULL,N'%',N'Y',N'E'")],
             [(None, None), ("PK__walk_c", "n")]),
            (lambda: cur.execute("EXEC sp_special_columns N'walk_c',NULL,NULL,N'R',N'C',N'O',3"), [(0, "n", 4, "int", 10, 4, 0, 1)]),
            (lambda: cur.execute("EXEC sp_special_columns N'walk_c',NULL,NULL,N'V',N'T',N'U',3"), []),
            (lambda: cur.execute("EXEC sp_stored_procedures N'walk[_]%',NULL,NULL"), [db + ("walk_proc;1", -1, -1, -1, None, 2)]),
            (lambda: [r[3:5] for r in cur.execute("EXEC sp_sproc_columns N'walk_proc',NULL,NULL,N'@b',3")], [("@b", 2)]),
            (lambda: cur.execute("EXEC sp_table_privileges N'walk[_]p',N'%',NULL,1"), privileges),
            (lambda: cur.execute("EXEC sp_column_privileges N'walk_p',NULL,NULL,N'no%'"),
             [db + ("walk_p", "note", "dbo", "dbo", p, "YES") for p in ["INSERT", "REFERENCES", "SELECT", "UPDATE"]]),
            (lambda: [r[:1] for r in cur.execute("EXEC sp_databases")], [("master",), ("second",), ("tarnell",)]),
            (lambda: [r[:2] for r in cur.execute("EXEC sp_datatype_info 93, 3")],
             [("datetime", 93), ("smalldatetime", 93), ("datetime2", 93)]),
            # The OLE DB schema rowsets, as the SQL Server client's metadata queries call them.
            (lambda: [r[:4] for r in cur.execute("exec sys.sp_tables_rowset2 NULL, 'TABLE'") if r[2].startswith("walk")],
             [db + (t, "TABLE") for t in ["walk_c", "walk_p", "walkxp"]]),
            (lambda: [(r[3], r[6], r[10], r[11], r[13], r[15], r[16])
                      for r in cur.execute("exec sys.sp_columns_rowset 'walk_p', NULL, NULL")],
             [("id", 1, False, 3, None, 10, None), ("part", 2, False, 130, 4, None, None), ("note", 3, True, 129, 30, None, None)]),
            (lambda: [r[2:4] for r in cur.execute("exec sys.sp_procedures_rowset2 N'dbo'") if r[2].startswith("walk")],
             [("walk_proc;1", 3)]),
            (lambda: [(r[3], r[4], r[5], r[9]) for r in cur.execute("exec sys.sp_procedure_params_managed 'walk_proc', NULL, NULL, NULL")],
             [(None, 0, 4, 3), ("@a", 1, 1, 3), ("@b", 2, 2, 130)]),
            (lambda: [(r[3], r[5], r[9], r[10], r[15]) for r in cur.execute(
                "exec [tarnell].[sys].[sp_procedure_params_rowset] N'walk_proc', 1, NULL, NULL")],
             [("@RETURN_VALUE", 4, 3, None, "int"), ("@a", 1, 3, None, "int"), ("@b", 2, 130, 10, "nvarchar")]),
            (lambda: cur.execute("exec sys.sp_procedure_params_rowset N'walk_proc', 2, NULL, NULL"), []),
            (lambda: [(r[2], r[3], r[4], r[5]) for r in cur.execute("exec sys.sp_procedure_params_100_rowset2 NULL, '@b'")
                      if r[2].startswith("walk")], [("walk_proc;1", "@b", 2, 2)]),
            (lambda: [(r[5], r[6], r[7], r[16], r[17], r[20]) for r in cur.execute("exec sys.sp_indexes_rowset 'walk_c', NULL, NULL")],
             [("PK__walk_c", True, True, 1, "n", 1), ("ix_walk_c", False, False, 1, "ppart", 2), ("ix_walk_c", False, False, 2, "pid", 1)]),
            (lambda: [(r[2], r[5], r[6]) for r in cur.execute(
                "exec sys.sp_table_constraints_rowset 'walk_p', NULL, NULL, NULL, NULL, NULL, 'PRIMARY KEY UNIQUE'")],
             [("pk_walk_p", "walk_p", "PRIMARY KEY"), ("UQ__walk_p__note", "walk_p", "UNIQUE")]),
            (lambda: [(r[2], r[6]) for r in cur.execute(
                "exec sys.sp_table_constraints_rowset 'walk_c', NULL, NULL, NULL, NULL, NULL, 'FOREIGN KEY'")],
             [("fk_walk_c", "FOREIGN KEY")]),
            # Parameter types deduced from the columns they meet (the driver's parameter description).
            (lambda: [(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[19], r[20], r[22], r[23]) for r in cur.execute(
                "EXEC sys.sp_describe_undeclared_parameters @tsql = N'SELECT note FROM walk_p WHERE id = @P1 AND @P2 < part'")],
             [(1, "@P1", 56, "int", 4, 10, 0, True, False, 38, 4), (2, "@P2", 239, "nchar(4)", 8, 0, 0, True, False, 239, 8)]),
            (lambda: [(r[1], r[3], r[4], r[5], r[6], r[22], r[23]) for r in cur.execute(
                "EXEC sys.sp_describe_undeclared_parameters N'INSERT INTO walk_c (n, at) VALUES (@x, @b)', N'@x int'")],
             [("@b", "datetime2(0)", 6, 19, 0, 42, 6)]),
            (lambda: [r[1:4] for r in cur.execute(
                "EXEC sys.sp_describe_undeclared_parameters N'UPDATE walk_p SET note = @n WHERE id = @i'")],
             [("@n", 167, "varchar(30)"), ("@i", 56, "int")]),
        ]
        for i, (call, want) in enumerate(cases):
            with self.subTest(case=i):
                self.assertEqual([tuple(r) for r in call()], want)
        # Errors as SQL Server words them; "does not exist" is what drivers turn into an empty result.
        errors = [
            ("EXEC [nodb].sys.sp_columns N'x',NULL,N'nodb',NULL,3", "Database 'nodb' does not exist"),
            ("EXEC sp_pkeys N'walk_p',NULL,N'master'", "must be the name of the current database"),
            ("EXEC sp_fkeys", "Foreign key table name or primary key table name must be specified"),
            ("EXEC sp_tables @bogus = 1", "@bogus is not a parameter for procedure sp_tables"),
            ("EXEC sp_databases 1", "sp_databases has too many arguments specified"),
            ("EXEC sp_describe_undeclared_parameters N'SELECT @p'", "The type of parameter '@p' cannot be deduced"),
        ]
        for sql, text in errors:
            with self.subTest(sql=sql):
                with self.assertRaises(pyodbc.Error) as e:
                    cur.execute(sql)
                self.assertIn(text, str(e.exception))
        con.close()

    def test_browse_mode_hides_key_columns_from_the_driver(self):
        # Under SET NO_BROWSETABLE ON the server appends the key columns a SELECT leaves out;
        # tdsodbc reads COLINFO and keeps those hidden (TABNAME in parts from 7.1 on).
        for version in ["7.1", "7.4"]:
            with self.subTest(version=version):
                con = connect(self.server.port, version)
                cur = con.cursor()
                table = "browse_" + version.replace(".", "")
                cur.execute("CREATE TABLE %s (id int NOT NULL, part nchar(2) NOT NULL, note nvarchar(10), "
                            "PRIMARY KEY (id, part))" % table)
                cur.execute("INSERT INTO %s VALUES (1, 'a', 'x')" % table)
                cur.execute("SET NO_BROWSETABLE ON")
                for sql, names, row in [("SELECT note FROM %s", ["note"], ("x",)),
                                        ("SELECT note AS n, id, 1 + 1 FROM dbo.%s b WHERE id = 1", ["n", "id", ""], ("x", 1, 2)),
                                        ("SELECT * FROM %s ORDER BY id", ["id", "part", "note"], (1, "a ", "x")),
                                        ("SELECT count(*) FROM %s", [""], (1,))]:
                    cur.execute(sql % table)
                    self.assertEqual([d[0] for d in cur.description], names, sql)
                    self.assertEqual([tuple(r) for r in cur.fetchall()], [row], sql)
                con.close()

    def test_empty_values_are_not_null(self):
        # Zero bytes and empty text are values: from literals, from parameters
        # and through tsql, never NULL.
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("CREATE TABLE empties (n int, b varbinary(10), bm varbinary(max), v varchar(10), w nvarchar(10))")
        cur.execute("INSERT INTO empties VALUES (1, 0x, 0x, '', N'')")
        cur.execute("INSERT INTO empties VALUES (2, ?, ?, ?, ?)", b"", b"", "", "")
        cur.execute("INSERT INTO empties VALUES (3, NULL, NULL, NULL, NULL)")
        rows = cur.execute("SELECT n, b, bm, v, w, DATALENGTH(b), CASE WHEN b IS NULL THEN 1 ELSE 0 END "
                           "FROM empties ORDER BY n").fetchall()
        self.assertEqual([tuple(r) for r in rows],
                         [(1, b"", b"", "", "", 0, 0), (2, b"", b"", "", "", 0, 0),
                          (3, None, None, None, None, None, 1)])
        self.assertEqual(cur.execute("SELECT COUNT(*) FROM empties WHERE b = 0x").fetchone()[0], 2)
        out = subprocess.run(
            ["tsql", "-H", "127.0.0.1", "-p", str(self.server.port), "-U", USER, "-P", PASSWORD],
            input=b"SELECT n, DATALENGTH(bm), ISNULL(CAST(DATALENGTH(v) AS varchar(5)), 'null') FROM empties "
                  b"ORDER BY n\ngo\nexit\n", capture_output=True, timeout=60).stdout.decode()
        self.assertIn("1\t0\t0", out)
        self.assertIn("3\tNULL\tnull", out)
        cur.execute("DROP TABLE empties")

    def test_fatal_error_ends_the_session(self):
        # Severity 20 and above: the error arrives, then the server closes the
        # connection (inside a transaction too); lower severities leave it.
        con = connect(self.server.port)
        cur = con.cursor()
        for severity in (11, 16, 18, 19):
            with self.assertRaises(pyodbc.Error) as e:
                cur.execute("RAISERROR('error of severity %%d', %d, 1, %d)" % (severity, severity))
            self.assertIn("error of severity %d" % severity, str(e.exception))
            self.assertEqual(cur.execute("SELECT 1").fetchone()[0], 1)
        cur.execute("BEGIN TRANSACTION")
        with self.assertRaises(pyodbc.Error) as e:
            cur.execute("RAISERROR('the end', 20, 1) WITH LOG")
        self.assertIn("the end", str(e.exception))
        with self.assertRaises(pyodbc.Error):
            cur.execute("SELECT 1").fetchall()
        with open(self.server.log) as f:
            self.assertIn("RAISERROR('the end', 20, 1) WITH LOG", f.read())
        self.assertEqual(connect(self.server.port).cursor().execute("SELECT @@TRANCOUNT").fetchone()[0], 0)

    def test_print_arrives_as_message(self):
        con = connect(self.server.port)
        cur = con.cursor()
        cur.execute("PRINT N'hello from print'; SELECT 1")
        self.assertEqual(cur.fetchone()[0], 1)
        self.assertTrue(any("hello from print" in m[1] for m in cur.messages))

    def test_bad_password_gives_18456(self):
        for version in VERSIONS:
            with self.subTest(version=version):
                with self.assertRaises(pyodbc.Error) as e:
                    connect(self.server.port, version, password="wrong")
                self.assertIn("18456", str(e.exception))
        with open(self.server.log) as f:
            self.assertNotIn("wrong", f.read())  # the log never holds a password


class WindowsAuthenticationTests(unittest.TestCase):
    """FreeTDS's own NTLMv2 (a DOMAIN\\user login) against the server's acceptor."""

    ACCOUNT, SECRET = "CORP\\alice", "Ntlm-Secret-1"

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--db", "tarnell=:memory:", "--ntlm-user", cls.ACCOUNT, "--ntlm-password", cls.SECRET)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def tsql(self, user, password):
        return subprocess.run(
            ["tsql", "-H", "127.0.0.1", "-p", str(self.server.port), "-U", user, "-P", password],
            input=b"SELECT 'ntlm-' + 'ok'\ngo\nexit\n", capture_output=True, timeout=60).stdout.decode()

    def logged(self, kind):
        with open(self.server.log) as f:
            return [e["text"] for e in map(json.loads, f) if e["type"] == kind]

    def test_tsql_logs_in_with_ntlm(self):
        self.assertIn("ntlm-ok", self.tsql("corp\\ALICE", self.SECRET))
        self.assertIn("user=corp\\ALICE proven", self.logged("ntlm"))
        # Integrated security leaves LOGIN7's own user and password empty.
        self.assertTrue(all(t.startswith("user= password=empty") for t in self.logged("login")))

    def test_wrong_password_or_account_is_refused(self):
        for user, password in [(self.ACCOUNT, "wrong"), ("CORP\\bob", self.SECRET), ("OTHER\\alice", self.SECRET)]:
            with self.subTest(user=user):
                self.assertNotIn("ntlm-ok", self.tsql(user, password))
        self.assertEqual(len([t for t in self.logged("ntlm") if t.endswith("refused")]), 3)


class EncryptionTests(unittest.TestCase):
    """FreeTDS (GnuTLS, which asks for TLS 1.3) logging in to a server that requires encryption:
    the handshake inside PRELOGIN settles on TLS 1.2, as SQL Server's does, and never hangs."""

    @classmethod
    def setUpClass(cls):
        odbc_environment()
        cls.dir = tempfile.TemporaryDirectory()
        cert, key = os.path.join(cls.dir.name, "tls.pem"), os.path.join(cls.dir.name, "tls.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
        cls.server = Server("--db", "tarnell=:memory:", "--encryption", "required", "--tls-cert", cert,
                            "--tls-key", key)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.dir.cleanup()

    def test_freetds_logs_in_encrypted_with_tls_1_2(self):
        con = pyodbc.connect(
            "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;UID=%s;PWD=%s;DATABASE=tarnell;TDS_Version=7.4;"
            "ClientCharset=UTF-8;Encryption=require" % (self.server.port, USER, PASSWORD),
            autocommit=True, timeout=30)
        self.assertEqual(con.cursor().execute("SELECT 'sealed'").fetchone()[0], "sealed")
        con.close()
        with open(self.server.log) as f:
            tls = [e["text"] for e in map(json.loads, f) if e["type"] == "tls"]
        self.assertEqual(tls, ["whole session TLSv1.2"])


class MarsTests(unittest.TestCase):
    """FreeTDS's own MARS (tdsodbc with MARS_Connection) against the server's session multiplexing."""

    @classmethod
    def setUpClass(cls):
        odbc_environment()
        cls.server = Server("--db", "tarnell=:memory:")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self, mars):
        return pyodbc.connect(
            "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;UID=%s;PWD=%s;DATABASE=tarnell;TDS_Version=7.4;"
            "ClientCharset=UTF-8;MARS_Connection=%s" % (self.server.port, USER, PASSWORD, "Yes" if mars else "No"),
            autocommit=mars, timeout=30)

    def logged(self, kind):
        with open(self.server.log) as f:
            return [e["text"] for e in map(json.loads, f) if e["type"] == kind]

    def test_two_cursors_interleave_on_one_connection(self):
        con = self.connect(True)
        a, b = con.cursor(), con.cursor()
        a.execute("CREATE TABLE mars_rows (n int)")
        for start in range(0, 4000, 500):
            a.execute("INSERT INTO mars_rows VALUES " + ",".join("(%d)" % n for n in range(start, start + 500)))
        a.execute("SELECT n FROM mars_rows ORDER BY n")
        self.assertEqual(a.fetchone()[0], 0)
        # The second cursor runs to its end while the first still has rows on the wire.
        b.execute("INSERT INTO mars_rows VALUES (4000)")
        b.execute("SELECT count(*) FROM mars_rows")
        self.assertEqual(b.fetchall()[0][0], 4001)
        self.assertEqual([r[0] for r in a.fetchall()], list(range(1, 4000)))
        a.execute("DROP TABLE mars_rows")
        con.close()
        self.assertIn("mars", self.logged("prelogin"))
        smp = self.logged("smp")
        self.assertIn("syn 0", smp)
        self.assertIn("syn 1", smp)
        self.assertTrue(any(t.endswith("closed") for t in smp), smp)

    def test_without_mars_no_sessions_are_opened(self):
        before = len(self.logged("smp"))
        con = self.connect(False)
        self.assertEqual(con.cursor().execute("SELECT 7").fetchone()[0], 7)
        con.close()
        self.assertEqual(len(self.logged("smp")), before)


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
