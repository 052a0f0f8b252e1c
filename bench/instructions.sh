#!/usr/bin/env bash
# Client cost per row of the read workloads, for Tarnell and FreeTDS in the
# same run: instructions per row (callgrind; the machine's load does not move
# them) and CPU seconds (user + sys of the client process) per million rows.
# Each workload runs at two table sizes and the difference is divided by the
# difference in rows, so the login and the statement's set-up drop out.
# Usage: bench/instructions.sh [small rows (default 20000)] [large rows (default 100000)]
# Needs a release build (scripts/build.sh release), valgrind and tdsodbc.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
small=${1:-20000}
large=${2:-100000}
build=$root/build/release
bench=$build/bench/odbc_bench
dir=$(mktemp -d)
TARNELL_TEST_SERVER_PID=
cleanup() {
  if [ -n "$TARNELL_TEST_SERVER_PID" ]; then kill "$TARNELL_TEST_SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
. "$root/scripts/test-server.sh" "$build/tests/server/tds-test-server" "$dir/server"
. "$root/scripts/odbc-env.sh" "$build/src/odbc/libTarnell.so" "$dir/ini" "$TARNELL_TEST_PORT"
freetds=$(dpkg -L tdsodbc | grep -m1 '/libtdsodbc\.so$')
printf '[FreeTDS]\nDriver = %s\n' "$freetds" >>"$dir/ini/odbcinst.ini"
target="Server=127.0.0.1;Port=$TARNELL_TEST_PORT;Database=tarnell;UID=${TARNELL_TEST_USER:-tarnell};PWD={${TARNELL_TEST_PASSWORD:-Tarnell-Test-1}}"
declare -A conn=(
  [Tarnell]="Driver={Tarnell};$target"
  [FreeTDS]="Driver={FreeTDS};$target;TDS_Version=7.4;ClientCharset=UTF-8"
)
workloads=(fetch getdata narrow wide)
drivers=(Tarnell FreeTDS)

# Instructions of the whole client process (driver manager, driver and odbc_bench).
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" "$bench" "$1" "$2" >"$dir/out" 2>"$dir/vg"
  awk '/^summary:|^totals:/ {print $2; exit}' "$dir/cg.out"
}
# User + sys seconds of one run, and the rows it read.
cputime() {
  /usr/bin/time -f '%U %S' -o "$dir/time" "$bench" "$1" "$2" >"$dir/out"
  awk '{print $1 + $2}' "$dir/time"
}
rowsread() { awk '{print $2}' "$dir/out"; }

declare -A ins rows cpu
for size in "$small" "$large"; do
  "$bench" "${conn[FreeTDS]}" prepare "$size" >/dev/null
  for w in "${workloads[@]}"; do
    for d in "${drivers[@]}"; do
      ins[$w,$d,$size]=$(instructions "${conn[$d]}" "$w")
      rows[$w,$d,$size]=$(rowsread)
      cpu[$w,$d,$size]=$(cputime "${conn[$d]}" "$w")
    done
  done
done

printf '%-8s %-8s %14s %18s\n' workload driver 'instr/row' 'CPU s/1M rows'
for w in "${workloads[@]}"; do
  for d in "${drivers[@]}"; do
    awk -v w="$w" -v d="$d" -v i1="${ins[$w,$d,$small]}" -v i2="${ins[$w,$d,$large]}" \
      -v r1="${rows[$w,$d,$small]}" -v r2="${rows[$w,$d,$large]}" \
      -v c1="${cpu[$w,$d,$small]}" -v c2="${cpu[$w,$d,$large]}" \
      'BEGIN {n = r2 - r1; printf "%-8s %-8s %14.0f %18.2f\n", w, d, (i2 - i1) / n, (c2 - c1) / n * 1e6}'
  done
done
