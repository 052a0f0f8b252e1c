# Sourced, not run: `. scripts/test-server.sh <tds-test-server> <directory> [server options]`.
# Starts the bundled test server on a free loopback port with its default
# login (and the given options), logging requests to <directory>/server.log, and waits until it
# listens; TARNELL_TEST_PORT then holds the port and TARNELL_TEST_SERVER_PID
# its process. The caller stops it: kill "$TARNELL_TEST_SERVER_PID".
tarnell_start_test_server() {
  local server=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  rm -f "$dir/port"  # a file left by an earlier server would name its port
  "$server" --port 0 --port-file "$dir/port" --log "$dir/server.log" "$@" &
  TARNELL_TEST_SERVER_PID=$!
  local tries=0
  until [ -s "$dir/port" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$TARNELL_TEST_SERVER_PID" 2>/dev/null; then
      echo "the test server did not start" >&2
      return 1
    fi
    sleep 0.1
  done
  TARNELL_TEST_PORT=$(cat "$dir/port")
  export TARNELL_TEST_PORT TARNELL_TEST_SERVER_PID
}
tarnell_start_test_server "$@"
