#!/usr/bin/env bash
# Runs every ODBC workload of bench/OdbcBench.cpp through unixODBC twice in
# alternation, once with Tarnell and once with FreeTDS's tdsodbc (TDS 7.4),
# against the bundled test server on loopback, and prints the medians and the
# ratio Tarnell/FreeTDS; then the raw limits: the server's streaming rate and
# the token walk over a recorded response (bench/tds_stream_bench,
# bench/bench_tds_decode); the time of one connect for both drivers, without and with
# encryption; and Tarnell through the HTTPS tunnel beside direct TLS.
# Usage: bench/run-odbc-bench.sh [runs (default 3)] [rows (default 1000000)] [latency]
# ("latency": the last table alone, the tunnel beside direct TLS across a link with latency).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
rows=${2:-1000000}
latency_only=false
if [ "${3:-}" = latency ]; then latency_only=true; fi
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release >/dev/null
build=$root/build/release
dir=$(mktemp -d)
TARNELL_TEST_SERVER_PID=
servers=()
cleanup() {
  for pid in "${servers[@]}" "$TARNELL_TEST_SERVER_PID"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$dir"
}
trap cleanup EXIT
. "$root/scripts/test-server.sh" "$build/tests/server/tds-test-server" "$dir/server"
. "$root/scripts/odbc-env.sh" "$build/src/odbc/libTarnell.so" "$dir/ini" "$TARNELL_TEST_PORT"
freetds=$(dpkg -L tdsodbc | grep -m1 '/libtdsodbc\.so$')
cat >>"$dir/ini/odbcinst.ini" <<INI
[FreeTDS]
Driver = $freetds
INI
user=${TARNELL_TEST_USER:-tarnell}
password=${TARNELL_TEST_PASSWORD:-Tarnell-Test-1}
target="Server=127.0.0.1;Port=$TARNELL_TEST_PORT;Database=tarnell;UID=$user;PWD={$password}"
declare -A conn=(
  [Tarnell]="Driver={Tarnell};$target"
  [FreeTDS]="Driver={FreeTDS};$target;TDS_Version=7.4;ClientCharset=UTF-8"
)
bench=$build/bench/odbc_bench
echo "Loading $rows rows (through FreeTDS) ..."
"$bench" "${conn[FreeTDS]}" prepare "$rows" >/dev/null

# workload, units per run, what the figure counts
workloads=(
  "fetch $rows rows/s (6 columns, bound, 1000 per fetch)"
  "getdata $rows rows/s (6 columns, SQLGetData per cell)"
  "narrow $rows rows/s (1 int column, bound)"
  "wide $((rows / 10)) rows/s (50 columns, bound)"
  "vfetch $rows rows/s (int, varchar(20), float, bound, 100 per fetch)"
  "vgetdata $rows rows/s (int, varchar(20), float, SQLGetData per cell)"
  "vfetch1 $rows rows/s (int, varchar(20), float, bound, 1 per fetch)"
  "vwide $((rows / 10)) rows/s (40 columns, 36 of them varchar(20), bound)"
  "insert $((rows / 10)) rows/s (int + varchar(20) + float, 1000 per array)"
  "insert10 $((rows / 10)) rows/s (10 columns of mixed types, 1000 per array)"
  "connect 200 logins/s (connect, log in, disconnect)"
  "stream $((rows * 10)) peak-RSS (forward-only, 1 column)"
  "mars $rows rows/s (2 statements in turn on 1 MARS connection)"
  "twoconn $rows rows/s (the same 2 statements on 2 connections)"
)
# The MARS keyword of each driver, for the mars workload.
declare -A mars=([Tarnell]=";MultipleActiveResultSets=True" [FreeTDS]=";MARS_Connection=Yes")
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "n/a"; else print v[int((NR + 1) / 2)]}'; }
results=$dir/results
# The medians of field $4 of the $results lines of labels $1 and $2 for workload $3 (each
# line: label, then the bench's "<workload> <units> <seconds> <units/s> <peak RSS>"), and
# their ratio $1/$2: "median1 median2 ratio".
compare() {
  local a b ratio=n/a
  a=$(awk -v l="$1" -v w="$3" -v f="$4" '$1 == l && $2 == w {print $f}' "$results" | median)
  b=$(awk -v l="$2" -v w="$3" -v f="$4" '$1 == l && $2 == w {print $f}' "$results" | median)
  if [ "$a" != n/a ] && [ "$b" != n/a ]; then ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}'); fi
  echo "$a $b $ratio"
}
if ! $latency_only; then
: >"$results"
for entry in "${workloads[@]}"; do
  read -r name units _ <<<"$entry"
  for ((run = 1; run <= runs; ++run)); do
    for driver in Tarnell FreeTDS; do
      extra=
      if [ "$name" = mars ]; then extra=${mars[$driver]}; fi
      if out=$("$bench" "${conn[$driver]}$extra" "$name" "$units" 2>"$dir/err"); then
        echo "$driver $out" >>"$results"
      elif [ "$run" -eq 1 ]; then
        echo "$driver $name failed: $(head -3 "$dir/err" | tr '\n' ' ')" >&2
      fi
    done
  done
done

printf '\n%-8s %-12s %14s %14s %8s  %s\n' workload units Tarnell FreeTDS ratio measure
for entry in "${workloads[@]}"; do
  read -r name units measure <<<"$entry"
  field=5  # rate; the stream workload reports its peak RSS in KiB
  if [ "$name" = stream ]; then field=6; fi
  read -r t f ratio <<<"$(compare Tarnell FreeTDS "$name" "$field")"
  printf '%-8s %-12s %14s %14s %8s  %s\n' "$name" "$units" "$t" "$f" "$ratio" "$measure"
done
fi

# The fetch workload once more over a whole encrypted session (TLS 1.2 inside TDS), against
# a second server that requires encryption, with a throw-away certificate (TLS 1.2: the test
# server does not carry TLS 1.3 inside PRELOGIN).
servers+=("$TARNELL_TEST_SERVER_PID")
plain_port=$TARNELL_TEST_PORT
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout "$dir/tls.key" \
  -out "$dir/tls.pem" 2>/dev/null
. "$root/scripts/test-server.sh" "$build/tests/server/tds-test-server" "$dir/tls-server" \
  --encryption required --tls-cert "$dir/tls.pem" --tls-key "$dir/tls.key" --tls-max-version 1.2
tls_target="Server=127.0.0.1;Port=$TARNELL_TEST_PORT;Database=tarnell;UID=$user;PWD={$password}"
declare -A tls_conn=(
  [Tarnell]="Driver={Tarnell};$tls_target;Encrypt=yes;TrustServerCertificate=yes"
  [FreeTDS]="Driver={FreeTDS};$tls_target;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=require"
)
"$bench" "${tls_conn[FreeTDS]}" prepare "$rows" >/dev/null
if ! $latency_only; then
: >"$results"
for ((run = 1; run <= runs; ++run)); do
  for driver in Tarnell FreeTDS; do
    if out=$("$bench" "${tls_conn[$driver]}" fetch "$rows" 2>"$dir/err"); then
      echo "$driver $out" >>"$results"
    elif [ "$run" -eq 1 ]; then
      echo "$driver encrypted fetch failed: $(head -3 "$dir/err" | tr '\n' ' ')" >&2
    fi
  done
done
read -r t f ratio <<<"$(compare Tarnell FreeTDS fetch 5)"
printf '%-8s %-12s %14s %14s %8s  %s\n' fetch-tls "$rows" "$t" "$f" "$ratio" \
  "rows/s (the fetch workload, whole session in TLS 1.2)"
fi

if ! $latency_only; then
# The time of one connect, each driver against each server (plain, and the whole session
# in TLS 1.2): the median of $logins connects, to the end of SQLDriverConnect (login) and
# to the end of a first SELECT 1 (first query); the ratio is Tarnell / FreeTDS.
logins=25
ms() { if [ "$1" = n/a ]; then echo n/a; else awk -v s="$1" 'BEGIN {printf "%.3f", s * 1000}'; fi; }
echo
printf '%-10s %-8s %12s %12s %8s  %s\n' connect session "Tarnell ms" "FreeTDS ms" ratio "measure (median of $logins)"
for session in plain tls; do
  : >"$results"
  for workload in logintime firstquery; do
    for driver in Tarnell FreeTDS; do
      if [ "$session" = plain ]; then target=${conn[$driver]}; else target=${tls_conn[$driver]}; fi
      if out=$("$bench" "$target" "$workload" "$logins" 2>"$dir/err"); then
        echo "$driver $out" >>"$results"
      else
        echo "$driver $workload ($session) failed: $(head -3 "$dir/err" | tr '\n' ' ')" >&2
      fi
    done
    read -r t f ratio <<<"$(compare Tarnell FreeTDS "$workload" 4)"
    label=login
    if [ "$workload" = firstquery ]; then label="first query"; fi
    printf '%-10s %-8s %12s %12s %8s  %s\n' "$label" "$session" "$(ms "$t")" "$(ms "$f")" "$ratio" \
      "ms per connect"
  done
done
fi

# The HTTPS tunnel beside direct TLS, Tarnell alone: the same workloads through the tunnel test
# server (https with the same throw-away certificate, relaying to the first, plain server) and
# over a whole encrypted session to the second server; the ratio is tunnel time / direct time.
"$build/tests/tunnel/tunnel-test-server" --tls-cert "$dir/tls.pem" --tls-key "$dir/tls.key" \
  --target-port "$plain_port" >"$dir/tunnel.url" 2>"$dir/tunnel.err" &
servers+=("$!")
for _ in $(seq 100); do [ -s "$dir/tunnel.url" ] && break; sleep 0.1; done
tunnel_url=$(head -1 "$dir/tunnel.url")
declare -A route=(
  [tunnel]="Driver={Tarnell};Server=127.0.0.1;Port=$plain_port;Database=tarnell;UID=$user;PWD={$password};Use Http=yes;Http Url=$tunnel_url;Http Trust Server Certificate=yes"
  [tls]="${tls_conn[Tarnell]}"
)
if ! $latency_only; then
echo
printf '%-8s %-12s %14s %14s %8s  %s\n' workload units tunnel "direct TLS" ratio "measure (seconds, median of $runs)"
for entry in "queries 2000" "fetch $rows" "connect 20"; do
  read -r name units <<<"$entry"
  : >"$results"
  for ((run = 1; run <= runs; ++run)); do
    for way in tunnel tls; do
      if out=$("$bench" "${route[$way]}" "$name" "$units" 2>"$dir/err"); then
        echo "$way $out" >>"$results"
      elif [ "$run" -eq 1 ]; then
        echo "$way $name failed: $(head -3 "$dir/err" | tr '\n' ' ')" >&2
      fi
    done
  done
  read -r t d ratio <<<"$(compare tunnel tls "$name" 4)"
  printf '%-8s %-12s %14s %14s %8s  %s\n' "$name" "$units" "$t" "$d" "$ratio" "tunnel (https) / direct TLS"
done
fi

# The same across a link with latency: bench/latency_proxy holds every chunk for a fixed one-way
# delay each way, between the driver and the tunnel script (the script sits beside the database)
# and between the driver and the encrypting server. A round trip costs twice the delay, so
# "waits" (the extra time per query or login from the smaller delay to the larger, over the extra
# round trip time) counts the round trips the driver waits for in turn. Then the proxy's counters
# of one login (with its disconnect) and of one query: TCP connections, and the client's flights
# (runs of bytes sent between two answers, on each connection).
proxy_start() {  # target port, delay ms: starts a proxy, sets proxy_pid and proxy_port
  "$build/bench/latency_proxy" "$1" "$2" >"$dir/proxy.$1.$2" &
  proxy_pid=$!
  servers+=("$proxy_pid")
  for _ in $(seq 100); do [ -s "$dir/proxy.$1.$2" ] && break; sleep 0.05; done
  proxy_port=$(head -1 "$dir/proxy.$1.$2")
}
proxy_counts() {  # proxy pid, its output: the counters since the last call
  local before
  before=$(wc -l <"$2")
  kill -USR1 "$1"
  for _ in $(seq 100); do [ "$(wc -l <"$2")" -gt "$before" ] && break; sleep 0.02; done
  tail -1 "$2"
}
tunnel_port=$(sed -E 's#^[a-z]+://[^:/]+:([0-9]+).*#\1#' <<<"$tunnel_url")
tls_port=$TARNELL_TEST_PORT
latency_rows=$((rows < 20000 ? rows : 20000))
declare -A latency_units=([queries]=100 [fetch]=$latency_rows [connect]=5)
declare -A latency_median
echo
printf '%-8s %-8s %-8s %12s %12s %8s %8s %8s\n' workload units "delay" tunnel "direct TLS" ratio "waits" "waits" 
printf '%-8s %-8s %-8s %12s %12s %8s %8s %8s\n' "" "" "one-way" "(s)" "(s)" "" tunnel "direct"
for delay in 0.5 2; do
  proxy_start "$tunnel_port" "$delay"; tunnel_proxy=$proxy_pid
  tunnel_via=${tunnel_url/:$tunnel_port\//:$proxy_port/}
  proxy_start "$tls_port" "$delay"; tls_proxy=$proxy_pid
  declare -A via=(
    [tunnel]="Driver={Tarnell};Server=127.0.0.1;Port=$plain_port;Database=tarnell;UID=$user;PWD={$password};Use Http=yes;Http Url=$tunnel_via;Http Trust Server Certificate=yes"
    [tls]="Driver={Tarnell};Server=127.0.0.1;Port=$proxy_port;Database=tarnell;UID=$user;PWD={$password};Encrypt=yes;TrustServerCertificate=yes"
  )
  for name in queries fetch connect; do
    units=${latency_units[$name]}
    : >"$results"
    for ((run = 1; run <= runs; ++run)); do
      for way in tunnel tls; do
        if out=$("$bench" "${via[$way]}" "$name" "$units" 2>"$dir/err"); then
          echo "$way $out" >>"$results"
        elif [ "$run" -eq 1 ]; then
          echo "$way $name ($delay ms) failed: $(head -3 "$dir/err" | tr '\n' ' ')" >&2
        fi
      done
    done
    read -r t d ratio <<<"$(compare tunnel tls "$name" 4)"
    latency_median[$name.$delay]="$t $d"
    waits_t= waits_d=
    if [ "$delay" = 2 ] && [ "$name" != fetch ]; then
      read -r t0 d0 <<<"${latency_median[$name.0.5]}"
      waits_t=$(awk -v a="$t" -v b="$t0" -v n="$units" 'BEGIN {printf "%.1f", (a - b) / n / 0.003}')
      waits_d=$(awk -v a="$d" -v b="$d0" -v n="$units" 'BEGIN {printf "%.1f", (a - b) / n / 0.003}')
    fi
    printf '%-8s %-8s %-8s %12s %12s %8s %8s %8s\n' "$name" "$units" "$delay ms" "$t" "$d" "$ratio" "$waits_t" "$waits_d"
  done
  if [ "$delay" = 0.5 ]; then
    echo
    printf '%-18s %-8s %12s %16s\n' "counted by proxy" route connections "client flights"
    for way in tunnel tls; do
      if [ "$way" = tunnel ]; then pid=$tunnel_proxy; port=$tunnel_port; else pid=$tls_proxy; port=$tls_port; fi
      out=$dir/proxy.$port.$delay
      proxy_counts "$pid" "$out" >/dev/null
      "$bench" "${via[$way]}" connect 1 >/dev/null 2>&1 || true
      read -r _ lc _ lf _ <<<"$(proxy_counts "$pid" "$out")"
      "$bench" "${via[$way]}" queries 101 >/dev/null 2>&1 || true
      read -r _ _ _ many _ <<<"$(proxy_counts "$pid" "$out")"
      "$bench" "${via[$way]}" queries 1 >/dev/null 2>&1 || true
      read -r _ _ _ one _ <<<"$(proxy_counts "$pid" "$out")"
      printf '%-18s %-8s %12s %16s\n' "login + disconnect" "$way" "$lc" "$lf"
      printf '%-18s %-8s %12s %16s\n' "one query" "$way" "-" \
        "$(awk -v a="$many" -v b="$one" 'BEGIN {printf "%.2f", (a - b) / 100}')"
    done
    echo
  fi
  kill "$tunnel_proxy" "$tls_proxy" 2>/dev/null || true
done

if ! $latency_only; then
echo
echo "Raw limits (the same six columns, $rows rows):"
echo -n "  test server streaming to a raw socket: "
"$build/bench/tds_stream_bench" "$rows" | tail -1
"$build/bench/bench_tds_decode" "$rows" 2>/dev/null | tail -4 | sed 's/^/  /'
fi
