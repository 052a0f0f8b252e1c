#!/usr/bin/env bash
# scripts/odbc-env.sh with the driver laid out as `cmake --install` installs it: the
# setup library beside the installed driver is registered, so unixODBC's installer
# loads it (a data source is removed through it). Both files keep what they already have
# (other drivers registered in odbcinst.ini, the data sources of odbc.ini), the script
# replacing only its own "Tarnell" section (found in any case, as unixODBC finds it), and
# sourcing it again changes neither.
# Usage: odbc_env_test.sh <checkout root> <build directory> <tarnell_dsn_dialog>
set -uo pipefail
root=$1 build=$2 dialog=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

cmake --install "$build" --prefix "$dir/prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
driver=$(find "$dir/prefix" -name 'libTarnell.so.*' | sort | head -n 1)
setup=$(find "$dir/prefix" -name 'libTarnellSetup.so.*' | sort | head -n 1)
[ -n "$driver" ] && [ -n "$setup" ] || { echo "FAIL: no installed driver or setup library"; exit 1; }

mkdir -p "$dir/ini"
cat >"$dir/ini/odbcinst.ini" <<'INI'
[ODBC]
Trace = No

[FreeTDS]
Description = FreeTDS
Driver = /usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so

[tarnell]
Driver = /stale/libTarnell.so
Setup = /stale/libTarnellSetup.so
INI
cat >"$dir/ini/odbc.ini" <<'INI'
[Sales]
Driver = Tarnell
Server = sales-host

[Tarnell]
Driver = Tarnell
Server = stale-host

[Archive]
Driver = Tarnell
Server = archive-host
INI
. "$root/scripts/odbc-env.sh" "$driver" "$dir/ini" 1433
echo "--- odbcinst.ini"; cat "$ODBCSYSINI/odbcinst.ini"
echo "--- odbc.ini"; cat "$ODBCINI"
grep -qx "Setup = $setup" "$ODBCSYSINI/odbcinst.ini" || fail "no Setup line naming $setup"
for kept in '\[ODBC\]' 'Trace = No' '\[FreeTDS\]' 'Driver = /usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so'; do
  grep -qx "$kept" "$ODBCSYSINI/odbcinst.ini" || fail "odbcinst.ini lost '$kept'"
done
[ "$(grep -cix '\[Tarnell\]' "$ODBCSYSINI/odbcinst.ini")" -eq 1 ] || fail "not exactly one [Tarnell] registration"
grep -q '/stale/' "$ODBCSYSINI/odbcinst.ini" && fail "the old Tarnell registration is still there"
# As unixODBC reads them: both drivers registered.
odbcinst -q -d | grep -qx '\[FreeTDS\]' || fail "unixODBC no longer lists the driver FreeTDS"
odbcinst -q -d -n Tarnell | grep -qx "Driver=$driver" || fail "unixODBC does not find Tarnell's library"
for kept in '\[Sales\]' 'Server = sales-host' '\[Archive\]' 'Server = archive-host'; do
  grep -qx "$kept" "$ODBCINI" || fail "odbc.ini lost '$kept'"
done
[ "$(grep -cx '\[Tarnell\]' "$ODBCINI")" -eq 1 ] || fail "not exactly one [Tarnell] section"
grep -qx 'Server = stale-host' "$ODBCINI" && fail "the old Tarnell section is still there"
grep -qx 'Port = 1433' "$ODBCINI" || fail "the Tarnell section has no port"

cp "$ODBCINI" "$dir/first.ini"
cp "$ODBCSYSINI/odbcinst.ini" "$dir/first-odbcinst.ini"
. "$root/scripts/odbc-env.sh" "$driver" "$dir/ini" 1433
cmp -s "$dir/first.ini" "$ODBCINI" || fail "sourcing the script again changed odbc.ini"
cmp -s "$dir/first-odbcinst.ini" "$ODBCSYSINI/odbcinst.ini" || fail "sourcing the script again changed odbcinst.ini"

# The installer finds the setup library only through the Setup line.
echo "--- tarnell_dsn_dialog remove Sales"
"$dialog" remove Sales || fail "removing a data source through the installer failed"
grep -qx '\[Sales\]' "$ODBCINI" && fail "the data source Sales is still there"
grep -qx '\[Archive\]' "$ODBCINI" || fail "removing Sales lost Archive"
exit $status
