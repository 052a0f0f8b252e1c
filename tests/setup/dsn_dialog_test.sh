#!/usr/bin/env bash
# tarnell_dsn_dialog on names the installer does not have: configure and
# remove refuse them with a message and exit 1 (nothing changes), where the
# installer alone would open an empty form or succeed without removing
# anything; a name in another case is the same data source.
# Usage: dsn_dialog_test.sh <tarnell_dsn_dialog> <libTarnell.so> <libTarnellSetup.so>
set -uo pipefail
dialog=$1 driver=$2 setup=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

mkdir -p "$dir/sys" "$dir/user" "$dir/home"
printf '[Tarnell]\nDriver = %s\nSetup = %s\n' "$driver" "$setup" >"$dir/sys/odbcinst.ini"
printf '[Shared]\nDriver = Tarnell\n' >"$dir/sys/odbc.ini"
printf '[Sales]\nDriver = Tarnell\nServer = sales-host\n\n[B\xc3\xbccher]\nDriver = Tarnell\n\n[Archive]\nDriver = Tarnell\n' \
  >"$dir/user/odbc.ini"
export ODBCSYSINI=$dir/sys ODBCINI=$dir/user/odbc.ini HOME=$dir/home
# No dialog may open: a form waiting for an answer would hang the test.
export QT_QPA_PLATFORM=offscreen
cp "$ODBCINI" "$dir/before.ini"
cp "$ODBCSYSINI/odbc.ini" "$dir/before-sys.ini"

# expect <status> <text in stderr> <arguments...>
expect() {
  local want=$1 text=$2
  shift 2
  local out rc
  out=$(timeout 60 "$dialog" "$@" 2>&1)
  rc=$?
  echo "--- tarnell_dsn_dialog $*: exit $rc: $out"
  [ "$rc" -eq "$want" ] || fail "$*: exit $rc, expected $want"
  [[ "$out" == *"$text"* ]] || fail "$*: no '$text' in: $out"
}

expect 1 "there is no user data source named 'Nope'" configure Nope
expect 1 "there is no user data source named 'Nope'" remove Nope
expect 1 "there is no system data source named 'Sales'" remove Sales --system
expect 1 "there is no user data source named 'Shared'" configure Shared
cmp -s "$dir/before.ini" "$ODBCINI" || fail "a refused request changed the user odbc.ini"
cmp -s "$dir/before-sys.ini" "$ODBCSYSINI/odbc.ini" || fail "a refused request changed the system odbc.ini"

expect 0 "" remove sales
grep -qx '\[Sales\]' "$ODBCINI" && fail "Sales is still there after 'remove sales'"
grep -qx '\[Archive\]' "$ODBCINI" || fail "removing Sales lost Archive"
# A name beyond ASCII, in the locale's character set, reaches the installer as such.
LC_ALL=C.UTF-8 expect 0 "" remove "$(printf 'B\xc3\xbccher')"
grep -q 'cher\]' "$ODBCINI" && fail "the data source B\xc3\xbccher is still there"
expect 0 "" remove Shared --system
grep -qx '\[Shared\]' "$ODBCSYSINI/odbc.ini" && fail "Shared is still there after 'remove Shared --system'"
expect 2 "usage" configure
[ -z "$(ls -A "$dir/home")" ] || fail "files appeared in HOME: $(ls -A "$dir/home")"
exit $status
