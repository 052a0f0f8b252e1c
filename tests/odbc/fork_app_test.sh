#!/usr/bin/env bash
# Programs that use the driver, then fork workers that use it too (fork_app.c):
# every child ends, straight to the server and through the HTTP tunnel (whose
# connection pool keeps a thread of its own in the parent).
# Usage: fork_app_test.sh <libTarnell.so> <checkout root> <tds-test-server> <tunnel-test-server> <fork_app>
set -uo pipefail
driver=$1 root=$2 server=$3 tunnel=$4 app=$5
dir=$(mktemp -d)
TARNELL_TEST_SERVER_PID= tunnel_pid=
stop() {
  if [ -n "$tunnel_pid" ]; then kill "$tunnel_pid"; wait "$tunnel_pid"; fi
  if [ -n "$TARNELL_TEST_SERVER_PID" ]; then kill "$TARNELL_TEST_SERVER_PID"; wait "$TARNELL_TEST_SERVER_PID"; fi
  rm -rf "$dir"
}
trap stop EXIT
. "$root/scripts/test-server.sh" "$server" "$dir/server" || exit 1
. "$root/scripts/odbc-env.sh" "$driver" "$dir/ini" "$TARNELL_TEST_PORT"
"$tunnel" --port 0 --target-port "$TARNELL_TEST_PORT" >"$dir/tunnel.url" &
tunnel_pid=$!
until [ -s "$dir/tunnel.url" ]; do
  if ! kill -0 "$tunnel_pid" 2>/dev/null; then echo "FAIL: the tunnel server did not start"; exit 1; fi
  sleep 0.1
done

status=0
login="Server=127.0.0.1;Port=$TARNELL_TEST_PORT;Database=tarnell;UID=tarnell;PWD=Tarnell-Test-1"
echo "--- straight to the server"
"$app" "Driver={Tarnell};$login" 12 || status=1
echo "--- through the HTTP tunnel"
"$app" "Driver={Tarnell};$login;Use Http=yes;Http Url=$(head -n 1 "$dir/tunnel.url")" 12 || status=1
exit $status
