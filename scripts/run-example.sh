#!/usr/bin/env bash
# The main job on a built tree: registers the driver and a data source
# "Tarnell" in a temporary ODBC configuration, runs the example application (it
# connects through unixODBC, prints what SQLGetInfoW says of the server, then
# creates a temporary table, inserts and selects rows), then runs the same kind of query
# with unixODBC's `isql -v`, both with the given connection string (by default
# the data source "Tarnell" with the test server's login). The bundled test
# server is started on loopback, and the data source "Tarnell" points at it,
# only when the string goes there: it names that data source and no server or
# port of its own. Otherwise a line says which server the example goes to. The
# driver is registered as "Tarnell", so a string of one's own can name it:
# "DRIVER={Tarnell};Server=...;UID=...;PWD=...".
# Usage: run-example.sh <build directory> [connection string]
#        run-example.sh -h | --help   (prints this)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/usage.sh" 1 2 "$@"
build=$1
dir=$(mktemp -d)
TARNELL_TEST_SERVER_PID=
cleanup() {
  if [ -n "$TARNELL_TEST_SERVER_PID" ]; then kill "$TARNELL_TEST_SERVER_PID" 2>/dev/null || true; wait "$TARNELL_TEST_SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

# The keywords of connection string $1 as lines "keyword=value", the keyword
# trimmed, a value's braces taken off ("}}" inside them is "}").
connection_pairs() {
  local rest=$1 key value
  while [[ $rest == *=* ]]; do
    key=${rest%%=*} rest=${rest#*=}
    key=${key#"${key%%[![:space:]]*}"}
    key=${key%"${key##*[![:space:]]}"}
    rest=${rest#"${rest%%[![:space:]]*}"}
    value=
    if [[ $rest == "{"* ]]; then
      rest=${rest:1}
      while [ -n "$rest" ]; do
        if [[ $rest == "}}"* ]]; then value+="}" rest=${rest:2}
        elif [[ $rest == "}"* ]]; then rest=${rest:1}; break
        else value+=${rest:0:1} rest=${rest:1}
        fi
      done
    fi
    value+=${rest%%;*}
    if [[ $rest == *";"* ]]; then rest=${rest#*;}; else rest=; fi
    printf '%s=%s\n' "$key" "$value"
  done
}

user=${TARNELL_TEST_USER:-tarnell}
password=${TARNELL_TEST_PASSWORD:-Tarnell-Test-1}
# The braces keep a password's ";" inside it.
connection=${2:-"DSN=Tarnell;UID=$user;PWD={$password}"}
# Where the string goes: its data source, server and port keywords (never its password).
target=$(connection_pairs "$connection" |
  grep -iE '^(dsn|driver|data source|host|server|address|addr|network address|port)=' | paste -sd ';' || true)
if grep -qiE '(^|;)dsn=[[:space:]]*tarnell[[:space:]]*(;|$)' <<<"$target" &&
  ! grep -qiE '(^|;)(data source|host|server|address|addr|network address|port)=' <<<"$target"; then
  . "$root/scripts/test-server.sh" "$build/tests/server/tds-test-server" "$dir/server"
  . "$root/scripts/odbc-env.sh" "$build/src/odbc/libTarnell.so" "$dir/ini" "$TARNELL_TEST_PORT"
  echo "Test server listening on 127.0.0.1:$TARNELL_TEST_PORT"
else
  . "$root/scripts/odbc-env.sh" "$build/src/odbc/libTarnell.so" "$dir/ini"
  echo "No test server started: the example goes to the server the connection string names (${target:-no server named})"
fi
"$build/examples/tarnell_example" "$connection"
echo
echo "isql -v -k:"
# A temporary table: it goes with isql's session, so a server of the user's own
# keeps nothing of the job and a second run meets no table of the first.
out=$(isql -v -b -k "$connection" 2>&1 <<'SQL'
CREATE TABLE #isql_demo (n int, word varchar(20))
INSERT INTO #isql_demo VALUES (1, 'one'), (2, 'two'), (3, 'three')
SELECT n, word FROM #isql_demo ORDER BY n
SQL
)
echo "$out"
grep -q 'three' <<<"$out"
