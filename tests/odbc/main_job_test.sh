#!/usr/bin/env bash
# The main job (scripts/run-example.sh) with a connection string of the user's
# own: a server of its own, with a login whose password needs braces, must be
# the one both the example and isql reach, and the bundled test server is not
# started (a line names the server the string goes to); a table of the server's
# own with the example's table's name keeps its row; a string with a wrong
# password must fail the job.
# Its options: -h and --help print the usage and run nothing, and an unknown
# option or a missing build directory is refused, never taken for a connection
# string.
# Usage: main_job_test.sh <checkout root> <build directory>
set -uo pipefail
root=$1 build=$2
dir=$(mktemp -d)
TARNELL_TEST_SERVER_PID=
trap 'if [ -n "$TARNELL_TEST_SERVER_PID" ]; then kill "$TARNELL_TEST_SERVER_PID"; wait "$TARNELL_TEST_SERVER_PID"; fi; rm -rf "$dir"' EXIT
. "$root/scripts/test-server.sh" "$build/tests/server/tds-test-server" "$dir/own" --user owner --password 'Own;Pass}1' ||
  exit 1
own="DRIVER={Tarnell};Server=127.0.0.1;Port=$TARNELL_TEST_PORT;UID=owner;PWD={Own;Pass}}1}"

# isql with the string on the server, the driver registered in a directory of its own.
own_isql() { (. "$root/scripts/odbc-env.sh" "$build/src/odbc/libTarnell.so" "$dir/ini" && isql -v -b -k "$own" 2>&1); }

status=0
# Arguments, the exit status they must give and what stdout must hold then.
while IFS='|' read -r args want text; do
  read -ra words <<<"${args//@build/$build}"
  out=$(bash "$root/scripts/run-example.sh" "${words[@]}" 2>/dev/null)
  rc=$?
  echo "--- run-example.sh $args (exit $rc)"
  if [ "$rc" -ne "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: run-example.sh $args gave exit $rc and printed: $out"
    status=1
  fi
done <<'CASES'
--help|0|Usage: run-example.sh <build directory> [connection string]
-h|0|run-example.sh -h | --help
@build --help|0|Usage: run-example.sh <build directory> [connection string]
@build -x|2|
|2|
CASES
# The server holds a table of its own with the example's table's name: the job
# must neither use nor drop it.
out=$(own_isql <<'SQL'
CREATE TABLE example_people (id int, name nvarchar(40))
INSERT INTO example_people VALUES (7, N'kept-by-the-server')
SQL
)
rc=$?
echo "--- the server's own example_people (exit $rc)"
echo "$out"
[ "$rc" -eq 0 ] || { echo "FAIL: the server's own example_people was not made"; exit 1; }

out=$(bash "$root/scripts/run-example.sh" "$build" "$own" 2>&1)
rc=$?
echo "--- run-example.sh with its own string (exit $rc)"
echo "$out"
if [ "$rc" -ne 0 ]; then echo "FAIL: the job failed with a string of its own"; status=1; fi
logins=$(grep -c 'login.*user=owner' "$dir/own/server.log")
if [ "$logins" -lt 2 ]; then echo "FAIL: $logins logins reached the server the string names, not 2"; status=1; fi
if ! grep -q 'isql_demo' "$dir/own/server.log"; then echo "FAIL: isql did not use the string"; status=1; fi
if grep -q 'Test server listening' <<<"$out"; then echo "FAIL: the bundled test server started unused"; status=1; fi
if ! grep -qF "No test server started: the example goes to the server the connection string names (DRIVER=Tarnell;Server=127.0.0.1;Port=$TARNELL_TEST_PORT)" <<<"$out"; then
  echo "FAIL: no line names the server the string goes to"
  status=1
fi

# Run again on the same server: the first run left no table behind (the isql half
# used to leave isql_demo, which every later run met and filled further).
out=$(bash "$root/scripts/run-example.sh" "$build" "$own" 2>&1)
rc=$?
echo "--- run-example.sh again on the same server (exit $rc)"
echo "$out"
if [ "$rc" -ne 0 ]; then echo "FAIL: the second run failed"; status=1; fi
if grep -q 'already an object' <<<"$out"; then echo "FAIL: the first run left a table behind"; status=1; fi
if [ "$(grep -c '| three' <<<"$out")" -ne 1 ]; then echo "FAIL: the second run's isql did not read its three rows alone"; status=1; fi

out=$(own_isql <<'SQL'
SELECT id, name FROM example_people
SQL
)
echo "--- the server's own example_people after the job"
echo "$out"
grep -q '| 7 *| kept-by-the-server' <<<"$out" || { echo "FAIL: the server's own example_people lost its row"; status=1; }

out=$(bash "$root/scripts/run-example.sh" "$build" "${own/Own;Pass\}\}1/wrong}" 2>&1)
rc=$?
echo "--- run-example.sh with a wrong password (exit $rc)"
echo "$out"
if [ "$rc" -eq 0 ]; then echo "FAIL: a wrong password passed"; status=1; fi
if ! grep -q "Login failed for user 'owner'" <<<"$out"; then echo "FAIL: no login failure named"; status=1; fi
exit $status
