#!/usr/bin/env bash
# The main job on a built tree: starts the bundled test server on loopback,
# registers the driver and a data source "Tarnell" in a temporary ODBC
# configuration, runs the example application (it connects through unixODBC,
# prints what SQLGetInfoW says of the server, then creates a table, inserts and
# selects rows), then runs the same kind of query with unixODBC's `isql -v`,
# both with the given connection string (by default the data source "Tarnell"
# with the test server's login). The driver is registered as "Tarnell", so a
# string of one's own can name it: "DRIVER={Tarnell};Server=...;UID=...;PWD=...".
# Usage: run-example.sh <build directory> [connection string]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
dir=$(mktemp -d)
TARNELL_TEST_SERVER_PID=
cleanup() {
  if [ -n "$TARNELL_TEST_SERVER_PID" ]; then kill "$TARNELL_TEST_SERVER_PID" 2>/dev/null || true; wait "$TARNELL_TEST_SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
. "$root/scripts/test-server.sh" "$build/tests/server/tds-test-server" "$dir/server"
. "$root/scripts/odbc-env.sh" "$build/src/odbc/libTarnell.so" "$dir/ini" "$TARNELL_TEST_PORT"
user=${TARNELL_TEST_USER:-tarnell}
password=${TARNELL_TEST_PASSWORD:-Tarnell-Test-1}
echo "Test server listening on 127.0.0.1:$TARNELL_TEST_PORT"
# The braces keep a password's ";" inside it.
connection=${2:-"DSN=Tarnell;UID=$user;PWD={$password}"}
"$build/examples/tarnell_example" "$connection"
echo
echo "isql -v -k:"
out=$(isql -v -b -k "$connection" 2>&1 <<'SQL'
CREATE TABLE isql_demo (n int, word varchar(20))
INSERT INTO isql_demo VALUES (1, 'one'), (2, 'two'), (3, 'three')
SELECT n, word FROM isql_demo ORDER BY n
SQL
)
echo "$out"
grep -q 'three' <<<"$out"
