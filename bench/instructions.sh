#!/usr/bin/env bash
# Client cost per row of the read and insert workloads, for Tarnell and
# FreeTDS in the same run: instructions per row (callgrind; the machine's load
# does not move them) and CPU seconds (user + sys of the client process) per
# million rows. Each workload runs at two sizes and the difference is divided
# by the difference in rows, so the login and the statement's set-up drop out;
# the insert workloads (parameter arrays of 1000) insert a tenth of the rows.
# The connect workloads (not run unless named) connect, log in and disconnect a
# two-hundredth of the rows' count of times, and give the cost of one connect:
# connect by connection string, dsnconnect through a data source of five keys
# (Description, Driver, Server, Port, Database), which both the Driver Manager
# and the driver read from odbc.ini; their figures per row are per connect.
# Usage: bench/instructions.sh [small rows (default 20000)] [large rows (default 100000)]
# (WORKLOADS="vfetch vnarrow", WORKLOADS="insert insert10" or
# WORKLOADS="connect dsnconnect" runs those workloads alone; WORKLOADS=newstmt
# makes, prepares and frees a tenth of the rows' count of statements, its
# figure per statement; WORKLOADS=dsnrun gives the long run of data source
# connects: the instructions of one connect over connects 1-26, 26-101 and
# 101-301 of one process, over 201-400 back to back and after a pause of 21
# seconds, and the peak RSS of 2,000 connects less that of 200, the sizes
# not used. WORKLOADS=setpos runs the positioned updates of 5 and 10 bound
# columns, SQL_CONCUR_VALUES and SQL_CONCUR_ROWVER, one column changed and
# none, each row fetched through a keyset-driven cursor and updated, a
# hundredth of the rows' count of them, the figure per row; any
# setpos<N><v|r><1|0> names one of them, as bench/OdbcBench.cpp says.)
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
# FreeTDS's data source beside odbc-env.sh's "Tarnell", five keys each.
printf '\n[FreeTDSBench]\nDriver = FreeTDS\nServer = 127.0.0.1\nPort = %s\nDatabase = tarnell\nTDS_Version = 7.4\n' \
  "$TARNELL_TEST_PORT" >>"$dir/ini/odbc.ini"
user=${TARNELL_TEST_USER:-tarnell} password=${TARNELL_TEST_PASSWORD:-Tarnell-Test-1}
target="Server=127.0.0.1;Port=$TARNELL_TEST_PORT;Database=tarnell;UID=$user;PWD={$password}"
declare -A conn=(
  [Tarnell]="Driver={Tarnell};$target"
  [FreeTDS]="Driver={FreeTDS};$target;TDS_Version=7.4;ClientCharset=UTF-8"
)
# (FreeTDS takes a password in braces after DSN= as it stands, braces and all.)
declare -A dsn=(
  [Tarnell]="DSN=Tarnell;UID=$user;PWD=$password"
  [FreeTDS]="DSN=FreeTDSBench;UID=$user;PWD=$password;ClientCharset=UTF-8"
)
read -r -a workloads <<<"${WORKLOADS:-fetch getdata narrow wide vfetch vnarrow vgetdata vfetch1 vmixed1 vwide insert insert10}"
drivers=(Tarnell FreeTDS)
dsnrun=
for i in "${!workloads[@]}"; do
  if [[ ${workloads[$i]} == dsnrun ]]; then dsnrun=1; unset 'workloads[i]'; fi
done
workloads=("${workloads[@]}")
for i in "${!workloads[@]}"; do
  if [[ ${workloads[$i]} == setpos ]]; then
    unset 'workloads[i]'
    for n in 5 10; do for c in v r; do for k in 1 0; do workloads+=("setpos$n$c$k"); done; done; done
  fi
done
workloads=("${workloads[@]}")

# Instructions of the whole client process, and the self cost of the driver
# manager (unixODBC and its libltdl) and of odbc_bench: those two are the same
# whichever driver is loaded, so the rest is the driver's own work with the C
# and C++ run-time libraries it calls. Prints "whole manager+bench". The self
# cost is summed per object from callgrind's file itself: callgrind_annotate
# merges functions of one name (the manager's SQLGetData and the driver's).
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" "$bench" "$1" "$2" "$3" >"$dir/out" 2>"$dir/vg"
  awk '
    function object(spec,   id, rest) {
      if (!match(spec, /^\([0-9]+\)/)) return spec
      id = substr(spec, 1, RLENGTH); rest = substr(spec, RLENGTH + 2)
      if (rest != "") names[id] = rest
      return names[id]
    }
    /^summary:/ { whole = $2; next }
    /^ob=/ { ob = object(substr($0, 4)); next }
    /^cob=/ { object(substr($0, 5)); next }
    /^calls=/ { call_cost_next = 1; next }
    /^[0-9+*-]/ {
      if (call_cost_next) { call_cost_next = 0; next }
      if (ob ~ /(libodbc\.so|libltdl\.so|odbc_bench)/) common += $NF
    }
    END { print whole, common + 0 }' "$dir/cg.out"
}

# User + sys seconds of one run, and the rows it read.
cputime() {
  /usr/bin/time -f '%U %S' -o "$dir/time" "$bench" "$1" "$2" "$3" >"$dir/out"
  awk '{print $1 + $2}' "$dir/time"
}
rowsread() { awk '{print $2}' "$dir/out"; }

# The long run of data source connects: does a connect cost more, or the
# process hold more, the more connects came before it?
if [ -n "$dsnrun" ]; then
  printf '\n%-8s %12s %12s %12s %12s %18s %14s\n' driver 1-26 26-101 101-301 201-400 '201-400 paused' 'RSS +KiB 2000'
  for d in "${drivers[@]}"; do
    declare -A at=()
    for n in 1 26 101 200 301 400; do read -r at[$n] _ < <(instructions "${dsn[$d]}" connect "$n"); done
    read -r paused _ < <(instructions "${dsn[$d]}" pausedconnect 400)
    "$bench" "${dsn[$d]}" connect 200 >"$dir/out"; rss200=$(awk '{print $5}' "$dir/out")
    "$bench" "${dsn[$d]}" connect 2000 >"$dir/out"; rss2000=$(awk '{print $5}' "$dir/out")
    awk -v d="$d" -v a1="${at[1]}" -v a26="${at[26]}" -v a101="${at[101]}" -v a200="${at[200]}" \
      -v a301="${at[301]}" -v a400="${at[400]}" -v p="$paused" -v r="$((rss2000 - rss200))" \
      'BEGIN {printf "%-8s %12.0f %12.0f %12.0f %12.0f %18.0f %14d\n", d, (a26 - a1) / 25,
        (a101 - a26) / 75, (a301 - a101) / 200, (a400 - a200) / 200, (p - a200) / 200, r}'
  done
fi
if [ ${#workloads[@]} -eq 0 ]; then exit 0; fi

declare -A ins common rows cpu
for size in "$small" "$large"; do
  "$bench" "${conn[FreeTDS]}" prepare "$size" >/dev/null
  for w in "${workloads[@]}"; do
    # A read takes the table's rows whatever the count; an insert or a connect makes the count.
    count=$size run=$w
    if [[ $w == insert* || $w == newstmt ]]; then count=$((size / 10)); fi
    if [[ $w == *connect ]]; then count=$((size / 200)) run=connect; fi
    if [[ $w == setpos* ]]; then count=$((size / 100)); fi
    for d in "${drivers[@]}"; do
      target=${conn[$d]}
      if [[ $w == dsnconnect ]]; then target=${dsn[$d]}; fi
      read -r ins[$w,$d,$size] common[$w,$d,$size] < <(instructions "$target" "$run" "$count")
      rows[$w,$d,$size]=$(rowsread)
      cpu[$w,$d,$size]=$(cputime "$target" "$run" "$count")
    done
  done
done

# instr/row: the whole process; manager+bench: unixODBC's and odbc_bench's own
# share of it; driver: the rest (the driver and the run-time code it calls).
printf '%-10s %-8s %12s %15s %10s %15s\n' workload driver 'instr/row' 'manager+bench' 'driver' 'CPU s/1M rows'
for w in "${workloads[@]}"; do
  for d in "${drivers[@]}"; do
    awk -v w="$w" -v d="$d" -v i1="${ins[$w,$d,$small]}" -v i2="${ins[$w,$d,$large]}" \
      -v m1="${common[$w,$d,$small]}" -v m2="${common[$w,$d,$large]}" \
      -v r1="${rows[$w,$d,$small]}" -v r2="${rows[$w,$d,$large]}" \
      -v c1="${cpu[$w,$d,$small]}" -v c2="${cpu[$w,$d,$large]}" \
      'BEGIN {n = r2 - r1; whole = (i2 - i1) / n; common = (m2 - m1) / n
        printf "%-10s %-8s %12.0f %15.0f %10.0f %15.2f\n", w, d, whole, common, whole - common, (c2 - c1) / n * 1e6}'
  done
done

