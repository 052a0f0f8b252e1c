#!/usr/bin/env bash
# Programs that use the driver, then fork workers that use it too and free
# what they inherited (fork_app.c): every call of a child on the parent's
# connection that would reach the server is refused, every child ends and the
# parent's session goes on, straight to the server, over TLS with the server's certificate
# checked against a trust file, and through the HTTP tunnel (whose connection
# pool and keep-alive timer keep threads of their own in the parent).
# Usage: fork_app_test.sh <libTarnell.so> <checkout root> <tds-test-server> <tunnel-test-server> <fork_app>
set -uo pipefail
driver=$1 root=$2 server=$3 tunnel=$4 app=$5
dir=$(mktemp -d)
TARNELL_TEST_SERVER_PID= tunnel_pid= tls_pid=
stop() {
  if [ -n "$tunnel_pid" ]; then kill "$tunnel_pid"; wait "$tunnel_pid"; fi
  if [ -n "$tls_pid" ]; then kill "$tls_pid"; wait "$tls_pid"; fi
  if [ -n "$TARNELL_TEST_SERVER_PID" ]; then kill "$TARNELL_TEST_SERVER_PID"; wait "$TARNELL_TEST_SERVER_PID"; fi
  rm -rf "$dir"
}
trap stop EXIT
# A test CA and a server certificate it signed, for the TLS server.
(cd "$dir" && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout ca.key -out ca.pem &&
  openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout server.key -out server.csr &&
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
    -out server.pem) >/dev/null 2>&1 || { echo "FAIL: the test certificates were not made"; exit 1; }
. "$root/scripts/test-server.sh" "$server" "$dir/tls" --encryption required --tls-cert "$dir/server.pem" \
  --tls-key "$dir/server.key" || exit 1
tls_pid=$TARNELL_TEST_SERVER_PID tls_port=$TARNELL_TEST_PORT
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
echo "--- over TLS, the server's certificate checked"
SSL_CERT_FILE=$dir/ca.pem "$app" "Driver={Tarnell};${login/Port=$TARNELL_TEST_PORT/Port=$tls_port};Encrypt=yes" 12 ||
  status=1
echo "--- through the HTTP tunnel"
"$app" "Driver={Tarnell};$login;Use Http=yes;Http Url=$(head -n 1 "$dir/tunnel.url")" 12 || status=1
exit $status
