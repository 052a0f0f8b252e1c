#!/usr/bin/env bash
# tarnell_dsn_dialog on names the installer does not have: configure and
# remove refuse them with a message naming the file looked in and exit 1
# (nothing changes), where the installer alone would open an empty form or
# succeed without removing anything; a removal says what it removed from which
# file; a name in another case is the same data
# source. Another driver's data source (or one naming no driver) is refused the
# same way, its file left byte for byte, while Tarnell's own data sources under
# another registration of its library or the library's path are served.
# Usage: dsn_dialog_test.sh <tarnell_dsn_dialog> <libTarnell.so> <libTarnellSetup.so>
set -uo pipefail
dialog=$1 driver=$2 setup=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

mkdir -p "$dir/sys" "$dir/user" "$dir/home"
cat >"$dir/sys/odbcinst.ini" <<INI
[Tarnell]
Driver = $driver
Setup = $setup

[OtherTds]
Driver = $dir/other/libothertds.so
Setup = $dir/other/libothertdsS.so

[MyTarnell]
Driver = $driver
INI
printf '[Shared]\nDriver = Tarnell\n\n[SysOther]\nDriver = OtherTds\nServer = sys-other\n' >"$dir/sys/odbc.ini"
printf '[Sales]\nDriver = Tarnell\nServer = sales-host\n\n[B\xc3\xbccher]\nDriver = Tarnell\n\n[Archive]\nDriver = Tarnell\n' \
  >"$dir/user/odbc.ini"
cat >>"$dir/user/odbc.ini" <<INI

[Other]
Driver = OtherTds
Server = other-host
Other Key = kept

[OtherByPath]
Driver = $dir/other/libothertds.so

[Loose]
Server = nowhere

[Mine]
Driver = MyTarnell
Server = mine-host

[ByPath]
Driver = $driver
INI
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

expect 1 "there is no user data source named 'Nope' in $ODBCINI" configure Nope
expect 1 "there is no user data source named 'Nope' in $ODBCINI" remove Nope
expect 1 "there is no system data source named 'Sales' in $ODBCSYSINI/odbc.ini" remove Sales --system
expect 1 "there is no user data source named 'Shared'" configure Shared
# Another driver's data sources, found in any case; the message says whose they are.
expect 1 "the user data source 'Other' in $ODBCINI is not Tarnell's: it belongs to the driver 'OtherTds'" configure Other
expect 1 "the user data source 'Other' in $ODBCINI is not Tarnell's: it belongs to the driver 'OtherTds'" remove other
expect 1 "belongs to the driver '$dir/other/libothertds.so'" configure OtherByPath
expect 1 "belongs to the driver '$dir/other/libothertds.so'" remove OtherByPath
expect 1 "the user data source 'Loose' in $ODBCINI is not Tarnell's: it has no Driver line" remove Loose
expect 1 "the system data source 'SysOther' in $ODBCSYSINI/odbc.ini is not Tarnell's: it belongs to the driver 'OtherTds'" configure SysOther --system
expect 1 "belongs to the driver 'OtherTds'" remove SysOther --system
cmp -s "$dir/before.ini" "$ODBCINI" || fail "a refused request changed the user odbc.ini"
cmp -s "$dir/before-sys.ini" "$ODBCSYSINI/odbc.ini" || fail "a refused request changed the system odbc.ini"

expect 0 "removed the user data source 'Sales' from $ODBCINI" remove sales
grep -qx '\[Sales\]' "$ODBCINI" && fail "Sales is still there after 'remove sales'"
grep -qx '\[Archive\]' "$ODBCINI" || fail "removing Sales lost Archive"
# A name beyond ASCII, in the locale's character set, reaches the installer as such.
LC_ALL=C.UTF-8 expect 0 "$(printf "removed the user data source 'B\xc3\xbccher' from")" remove "$(printf 'B\xc3\xbccher')"
grep -q 'cher\]' "$ODBCINI" && fail "the data source B\xc3\xbccher is still there"
expect 0 "removed the system data source 'Shared' from $ODBCSYSINI/odbc.ini" remove Shared --system
grep -qx '\[Shared\]' "$ODBCSYSINI/odbc.ini" && fail "Shared is still there after 'remove Shared --system'"
# Tarnell's data sources under another registration of its library and under its path.
expect 0 "removed the user data source 'Mine'" remove Mine
grep -qx '\[Mine\]' "$ODBCINI" && fail "Mine (Driver = MyTarnell) is still there after 'remove Mine'"
expect 0 "removed the user data source 'ByPath'" remove ByPath
grep -qx '\[ByPath\]' "$ODBCINI" && fail "ByPath (Driver = the library's path) is still there after 'remove ByPath'"
for kept in '\[Other\]' 'Driver *= *OtherTds' 'Other Key *= *kept' '\[OtherByPath\]' '\[Loose\]'; do
  grep -qx "$kept" "$ODBCINI" || fail "the user odbc.ini lost '$kept' beside the removals"
done
grep -qx '\[SysOther\]' "$ODBCSYSINI/odbc.ini" || fail "the system odbc.ini lost SysOther"
expect 2 "usage" configure
[ -z "$(ls -A "$dir/home")" ] || fail "files appeared in HOME: $(ls -A "$dir/home")"
exit $status
