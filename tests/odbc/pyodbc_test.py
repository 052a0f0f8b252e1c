#!/usr/bin/python3
"""pyodbc (an independent ODBC application) through unixODBC to the built
driver and the bundled test server.

Usage: pyodbc_test.py <libTarnell.so> <tds-test-server>
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

import pyodbc

DRIVER, SERVER = sys.argv[1], sys.argv[2]
USER, PASSWORD = "tarnell", "Tarnell-Test-1"


class Environment:
    """The test server on an ephemeral port and a private ODBC configuration."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        port_file = os.path.join(self.dir.name, "port")
        self.log = os.path.join(self.dir.name, "requests.log")
        self.proc = subprocess.Popen([SERVER, "--port", "0", "--port-file", port_file, "--log", self.log,
                                      "--db", "tarnell=:memory:", "--db", "other=:memory:"])
        for _ in range(300):
            if os.path.exists(port_file):
                with open(port_file) as f:
                    self.port = int(f.read())
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the test server did not start")
        with open(os.path.join(self.dir.name, "odbcinst.ini"), "w") as f:
            f.write("[Tarnell]\nDriver = %s\nThreading = 0\nDontDLClose = 1\n" % DRIVER)
        with open(os.path.join(self.dir.name, "odbc.ini"), "w") as f:
            f.write("[Tarnell]\nDriver = Tarnell\nServer = 127.0.0.1\nPort = %d\n" % self.port)
        os.environ["ODBCSYSINI"] = self.dir.name
        os.environ["ODBCINI"] = os.path.join(self.dir.name, "odbc.ini")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.dir.cleanup()


ENV = None


class PyodbcConnects(unittest.TestCase):
    def test_data_source_and_information(self):
        c = pyodbc.connect("DSN=Tarnell;UID=%s;PWD=%s;Database=other" % (USER, PASSWORD), timeout=5)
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

    def test_wrong_password_shows_the_servers_message(self):
        with self.assertRaises(pyodbc.Error) as caught:
            pyodbc.connect("DSN=Tarnell;UID=%s;PWD=not-the-secret" % USER)
        state, message = caught.exception.args
        self.assertEqual(state, "08001")
        self.assertIn("Login failed for user 'tarnell'.", message)
        self.assertNotIn("not-the-secret", message)


if __name__ == "__main__":
    ENV = Environment()
    try:
        result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    finally:
        ENV.stop()
    sys.exit(0 if result.wasSuccessful() else 1)
