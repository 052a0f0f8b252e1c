#!/usr/bin/env bash
# Perl DBI (libdbd-odbc-perl) against a data source of the built driver on the
# bundled test server: dbi_test.pl's checks, the last of which kills the server.
# Usage: dbi_test.sh <libTarnell.so> <checkout root> <tds-test-server>
set -uo pipefail
driver=$1 root=$2 server=$3
dir=$(mktemp -d)
TARNELL_TEST_SERVER_PID=
trap 'if [ -n "$TARNELL_TEST_SERVER_PID" ]; then kill "$TARNELL_TEST_SERVER_PID" 2>/dev/null; wait "$TARNELL_TEST_SERVER_PID" 2>/dev/null; fi; rm -rf "$dir"' EXIT
. "$root/scripts/test-server.sh" "$server" "$dir/server" || exit 1
. "$root/scripts/odbc-env.sh" "$driver" "$dir/ini" "$TARNELL_TEST_PORT"
perl "$root/tests/odbc/dbi_test.pl" \
  "Driver={Tarnell};Server=127.0.0.1;Port=$TARNELL_TEST_PORT;Database=tarnell;UID=tarnell;PWD={Tarnell-Test-1}"
