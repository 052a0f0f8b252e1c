#!/usr/bin/python3
"""What applications meet around the statements, seen from pyodbc through unixODBC:
data sources of odbc.ini, the login time-out, driver information, a child made by
os.fork beside its parent's connection.

Usage: pyodbc_app_test.py <libTarnell.so> <tds-test-server>
"""
import datetime
import os
import socket
import sys
import threading
import time
import unittest

import pyodbc
from pyodbc_env import TestServer

DRIVER, SERVER = sys.argv[1], sys.argv[2]
FREETDS_DRIVER = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"
# A login, a password and a database beyond ASCII, as a data source stores them.
USER, PASSWORD, DATABASE = "m\u00fcller", "P\u00e4ss;w\u00f6rd\u20ac", "B\u00fccher"


class Environment(TestServer):
    """The test server with that login on an ephemeral port, and a private ODBC configuration."""

    def __init__(self):
        super().__init__()
        self.start(SERVER, ["--user", USER, "--password", PASSWORD, "--db", "tarnell=:memory:",
                            "--db", DATABASE + "=:memory:"])
        with open(self.path("odbcinst.ini"), "w") as f:
            f.write("[Tarnell]\nDriver = %s\nThreading = 0\nDontDLClose = 1\n" % DRIVER)
        # odbc.ini is text in the locale's character set (UTF-8 here).
        with open(self.path("odbc.ini"), "w", encoding="utf-8") as f:
            f.write("[Tarnell]\nDriver = Tarnell\nServer = 127.0.0.1\nPort = %d\n" % self.port)
            f.write("[Stored]\nDriver = Tarnell\nServer = 127.0.0.1\nPort = %d\nUID = %s\nPWD = %s\n"
                    "Database = %s\n" % (self.port, USER, PASSWORD, DATABASE))
            # Keys left blank, as data source templates have them.
            f.write("[Blanks]\nDriver = Tarnell\nServer = 127.0.0.1,%d\nPort =\nEncrypt =\nConnect Timeout =\n"
                    "Packet Size =\nDatabase =\nDescription =\n" % self.port)


ENV = None


def login(**pairs):
    text = "DSN=Tarnell;UID=%s;PWD={%s}" % (USER, PASSWORD)
    return text + "".join(";%s=%s" % item for item in pairs.items())


class DataSources(unittest.TestCase):
    def test_stored_login_and_database_beyond_ascii(self):
        for autocommit in (True, False):
            with self.subTest(autocommit=autocommit):
                c = pyodbc.connect("DSN=Stored", autocommit=autocommit)
                try:
                    self.assertEqual(c.execute("SELECT DB_NAME()").fetchval(), DATABASE)
                    self.assertEqual(c.getinfo(pyodbc.SQL_DATABASE_NAME), DATABASE)
                    self.assertEqual(c.getinfo(pyodbc.SQL_DATA_SOURCE_NAME), "Stored")
                finally:
                    c.close()

    def test_blank_keys_keep_their_defaults(self):
        # In a data source and in the application's own text, as FreeTDS takes them.
        texts = ["DSN=Blanks;UID=%s;PWD={%s}" % (USER, PASSWORD),
                 "DRIVER={Tarnell};Server=127.0.0.1,%d;Port=;Encrypt=;MultipleActiveResultSets=;Database=;UID=%s;PWD={%s}"
                 % (ENV.port, USER, PASSWORD)]
        for text in texts:
            with self.subTest(text=text.split(";")[0]):
                c = pyodbc.connect(text, autocommit=True)
                try:
                    self.assertEqual(c.execute("SELECT DB_NAME()").fetchval(), "tarnell")
                finally:
                    c.close()

    def test_the_applications_pairs_win_over_the_stored_ones(self):
        c = pyodbc.connect("DSN=Stored;Database=tarnell", autocommit=True)
        try:
            self.assertEqual(c.execute("SELECT DB_NAME()").fetchval(), "tarnell")
        finally:
            c.close()


class SilentListener:
    """A TCP port that accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.sock.close()
        for s in self.held:
            s.close()


class LoginTimeOut(unittest.TestCase):
    def test_the_applications_login_timeout_bounds_the_connect(self):
        # pyodbc's `timeout` is SQL_ATTR_LOGIN_TIMEOUT, set before it connects (and
        # pyodbc tries once more with the 8-bit function after a failure): two
        # seconds, not twice the 15 of a connection string that names none.
        listener = SilentListener()
        try:
            start = time.monotonic()
            with self.assertRaises(pyodbc.Error) as caught:
                pyodbc.connect("DRIVER={Tarnell};Server=127.0.0.1;Port=%d;UID=a;PWD=b" % listener.port, timeout=1)
            elapsed = time.monotonic() - start
        finally:
            listener.close()
        self.assertEqual(caught.exception.args[0], "HYT00")
        self.assertIn("Login timeout expired", caught.exception.args[1])
        self.assertLess(elapsed, 12)


class DriverInformation(unittest.TestCase):
    def test_dbms_version_in_odbc_form_as_freetds_gives_it(self):
        c = pyodbc.connect(login(), autocommit=True)
        try:
            ours = c.getinfo(pyodbc.SQL_DBMS_VER)
        finally:
            c.close()
        self.assertRegex(ours, r"^\d\d\.\d\d\.\d{4}$")
        if os.path.exists(FREETDS_DRIVER):
            theirs = pyodbc.connect("DRIVER=%s;SERVER=127.0.0.1;PORT=%d;UID=%s;PWD={%s};TDS_Version=7.4;"
                                    "ClientCharset=UTF-8" % (FREETDS_DRIVER, ENV.port, USER, PASSWORD))
            try:
                self.assertEqual(ours, theirs.getinfo(pyodbc.SQL_DBMS_VER))
            finally:
                theirs.close()


class ForkedChild(unittest.TestCase):
    ROWS = 50000

    def test_a_childs_statement_on_the_parents_busy_connection_is_refused(self):
        # The parent's cursor holds the session with most of its rows to come. The
        # child's statement on the parent's connection must fail, naming the parent,
        # and send nothing: not go on a session of its own with the parent's login
        # (autocommit), not fail for the parent's open transaction (manual commit).
        reason = ("The connection was opened by process %d; this process, made from it by fork, "
                  "may free it but not use it" % os.getpid())
        for autocommit in (True, False):
            with self.subTest(autocommit=autocommit):
                c = pyodbc.connect(login(), autocommit=autocommit)
                try:
                    cursor = c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                       "WHERE i < %d) SELECT i FROM n" % self.ROWS)
                    self.assertEqual(cursor.fetchone()[0], 1)
                    answer = self.in_child(lambda: c.cursor().execute("SELECT 1").fetchval())
                    self.assertTrue(answer.startswith("08S01 "), answer)
                    self.assertIn(reason, answer)
                    self.assertEqual([row[0] for row in cursor.fetchall()], list(range(2, self.ROWS + 1)))
                finally:
                    c.close()

    @staticmethod
    def in_child(call):
        """What `call` does in a child made by os.fork: "<state> <text>" of the
        pyodbc.Error it raised, else what it answered."""
        reader, writer = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                os.close(reader)
                try:
                    answer = "answered %r" % (call(),)
                except pyodbc.Error as error:
                    answer = "%s %s" % error.args[:2]
                os.write(writer, answer.encode())
            finally:
                os._exit(0)
        os.close(writer)
        with os.fdopen(reader, "rb") as f:
            answer = f.read().decode()
        os.waitpid(child, 0)
        return answer


class TypeInformation(unittest.TestCase):
    def test_types_by_data_type_and_the_time_stamp_precision_pyodbc_takes(self):
        # pyodbc sizes its datetime parameters by the first SQL_TYPE_TIMESTAMP row:
        # datetime2, seven digits, so the microseconds reach the server whole.
        value = datetime.datetime(2024, 2, 29, 23, 59, 58, 123456)
        for autocommit in (True, False):
            with self.subTest(autocommit=autocommit):
                c = pyodbc.connect(login(), autocommit=autocommit)
                try:
                    cursor = c.cursor()
                    types = [row.data_type for row in cursor.getTypeInfo().fetchall()]
                    self.assertEqual(types, sorted(types))
                    first = cursor.getTypeInfo(pyodbc.SQL_TYPE_TIMESTAMP).fetchone()
                    self.assertEqual((first.type_name, first.column_size), ("datetime2", 27))
                    self.assertEqual(cursor.execute("SELECT CAST(? AS datetime2(7))", value).fetchval(), value)
                finally:
                    c.close()


if __name__ == "__main__":
    ENV = Environment()
    try:
        result = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2).result
    finally:
        ENV.stop()
    sys.exit(0 if result.wasSuccessful() else 1)
