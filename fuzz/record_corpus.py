#!/usr/bin/python3
"""Records the seed corpora of the fuzz targets from the test server's answers.

usage: record_corpus.py <path of tds-test-server> [corpus directory]

tds_login gets the server's PRELOGIN reply and login response as they came
(packets with their headers), tds_tokens the payload of each response to a set
of batches and calls, behind the settings byte of the target (the TDS version
and a packet size). connection_string and sql_text get texts written here.
Files are named after what they hold; running again rewrites them.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "server", "tests"))
import test_clients  # noqa: E402
from test_protocol import RawClient, all_headers, intn, nvarchar  # noqa: E402

VERSIONS = {0: 0x70000000, 1: 0x71000001, 2: 0x72090002, 3: 0x730B0003, 4: 0x74000004}

BATCHES = {
    "types": "CREATE TABLE t (i int, b bigint, s smallint, y tinyint, f float, r real, d decimal(18,4),"
             " n numeric(38,10), m money, sm smallmoney, dt datetime, sd smalldatetime, d2 datetime2(7),"
             " da date, ti time(3), dto datetimeoffset(5), c char(5), vc varchar(20), nc nchar(4),"
             " nv nvarchar(30), bi binary(4), vb varbinary(10), g uniqueidentifier, bt bit,"
             " vm varchar(max), nm nvarchar(max), bm varbinary(max), x xml, tx text, ntx ntext, im image,"
             " sv sql_variant);"
             "INSERT INTO t VALUES (1, -2, 3, 4, 1.5, 2.5, -12.3456, 123456789.0123456789, 12.34, -1.5,"
             " '2024-02-29 12:34:56.789', '2024-01-01 10:00', '2024-12-31 23:59:59.1234567', '0001-01-01',"
             " '12:34:56.789', '2024-06-01 10:00:00.12345 +05:30', 'ab', 'hello', N'xy', N'w\u00e9rld',"
             " 0x01020304, 0xABCD, '6F9619FF-8B86-D011-B42D-00C04FC964FF', 1, 'max text', N'max n',"
             " 0x00FF, '<a>1</a>', 'text', N'ntext', 0x0102, 42);"
             "INSERT INTO t (i) VALUES (NULL);"
             "SELECT * FROM t; DROP TABLE t",
    "two-results": "SELECT 1 AS a, N'x' AS b; SELECT 2.5 AS c",
    "error": "SELECT * FROM no_such_table",
    "print-raiserror": "PRINT 'hello'; RAISERROR('warn %d', 10, 1, 5); SELECT 1",
    "throw": "SELECT 1; THROW 50001, 'boom', 1",
    "procedure": "EXEC tds_in_out 5",
    "error-after-row": "EXEC tds_error_after_row",
    "transaction": "BEGIN TRAN; SELECT @@TRANCOUNT; COMMIT",
    "browse": "SET NO_BROWSETABLE ON; CREATE TABLE k (id int PRIMARY KEY, v nvarchar(10));"
              " INSERT INTO k VALUES (1, N'a'); SELECT v FROM k; DROP TABLE k",
    "nocount": "SET NOCOUNT ON; SELECT NULL AS n, CAST(NULL AS int) AS i, CAST(1 AS bigint) AS b",
    "use": "USE master",
    "wide-row": "SELECT REPLICATE('x', 8000) AS a, REPLICATE(N'y', 4000) AS b",
}

CONNECTION_STRINGS = [
    "DRIVER={Tarnell};Server=127.0.0.1;Port=1433;UID=sa;PWD={p;w}}d};Database=master",
    "DSN=Tarnell;Trusted_Connection=no;APP=fuzz;WSID=host;Connect Timeout=5",
    "Server=tcp:host,1500;Encrypt=no;TrustServerCertificate=yes;MultipleActiveResultSets=true",
    "Data Source=(local)\\INST;Initial Catalog=\"db\";Packet Size=4096;Language=us_english",
    "FILEDSN=/tmp/x.dsn;SAVEFILE=/tmp/y.dsn;Description={a=b;c}",
    "k1=v1;;k2 = v2 ;k3={};k4=\"quoted\";/* comment */k5=v5",
    "Server=h;Database={unterminated",
    "=novalue;name=",
]

SQL_TEXTS = [
    "SELECT {fn CONCAT('a', 'b')}, {fn LENGTH(x)}, {fn CONVERT(x, SQL_INTEGER)} FROM t",
    "{? = call p(?, ?, 'x''y')}",
    "{call p}",
    "SELECT * FROM {oj a LEFT OUTER JOIN b ON a.id = b.id} WHERE n LIKE 'a\\_%' {escape '\\'}",
    "INSERT INTO t VALUES ({d '2024-01-02'}, {t '10:11:12'}, {ts '2024-01-02 10:11:12.5'}, "
    "{guid '6F9619FF-8B86-D011-B42D-00C04FC964FF'})",
    "SELECT {fn TIMESTAMPADD(SQL_TSI_DAY, 1, {fn CURDATE()})} /* {fn x} */ -- {d 'y'}\n, [a{b], \"c}\"",
    "SELECT DISTINCT a FROM (SELECT ALL b FROM t) s WHERE c = N'?' AND d = ?",
    "{fn",
    "{call p(?,,?)} ; {call q({fn UCASE(?)})}",
]


class RecordingClient(RawClient):
    """Keeps the wire bytes of every message read (headers and all)."""

    def read_wire(self):
        wire = b""
        while True:
            header = self.read_exact(8)
            length = struct.unpack(">H", header[2:4])[0]
            wire += header + self.read_exact(length - 8)
            if header[1] & 1:
                return wire

    def read_message(self):
        self.last_wire = self.read_wire()
        self.wires.append(self.last_wire)
        payload, at = b"", 0
        while at < len(self.last_wire):
            length = struct.unpack(">H", self.last_wire[at + 2:at + 4])[0]
            payload += self.last_wire[at + 8:at + length]
            at += length
        return payload


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def record_server(corpus):
    server = test_clients.Server("--db", "tarnell=:memory:")
    try:
        for minor, version in VERSIONS.items():
            client = RecordingClient(server.port)
            client.wires = []
            client.login(version=version)
            # The client sends no PRELOGIN at 7.0: its login reads the login response first.
            wire = b"".join(client.wires[1 if minor == 0 else 0:])
            write(os.path.join(corpus, "tds_login"), "login-7.%d" % minor, bytes([minor]) + wire)
            for name, sql in BATCHES.items():
                headers = all_headers(0) if minor >= 2 else b""
                client.send(0x01, headers + sql.encode("utf-16-le"))
                payload = client.read_message()
                write(os.path.join(corpus, "tds_tokens"), "%s-7.%d" % (name, minor), bytes([minor]) + payload)
            if minor >= 2:
                client.rpc(10, [("", 0, nvarchar("SELECT @p + 1 AS r")), ("", 0, nvarchar("@p int")),
                                ("@p", 0, intn(41))])
                payload = client.read_message()
                write(os.path.join(corpus, "tds_tokens"), "executesql-7.%d" % minor, bytes([minor]) + payload)
                client.rpc("tds_in_out", [("@value", 1, intn(21)), ("@text", 1, nvarchar("t"))])
                payload = client.read_message()
                write(os.path.join(corpus, "tds_tokens"), "rpc-output-7.%d" % minor, bytes([minor]) + payload)
                # The same response cut into one-byte and 7-byte packets.
                write(os.path.join(corpus, "tds_tokens"), "rpc-output-7.%d-split" % minor,
                      bytes([minor | (1 << 3)]) + payload)
            client.sock.close()
    finally:
        server.stop()


def main():
    test_clients.SERVER = sys.argv[1]
    corpus = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "corpus")
    record_server(corpus)
    for i, text in enumerate(CONNECTION_STRINGS):
        write(os.path.join(corpus, "connection_string"), "seed-%02d" % i, text.encode("latin-1"))
    for i, text in enumerate(SQL_TEXTS):
        write(os.path.join(corpus, "sql_text"), "seed-%02d" % i, text.encode("latin-1"))


if __name__ == "__main__":
    main()
