#!/usr/bin/env bash
# The Debian package as a user meets it: lintian finds no error in it, `dpkg -i`
# registers the driver with unixODBC, isql connects to the bundled test server
# through the installed driver by name and through a data source, and `dpkg -r`
# takes the registration away again. The machine's unixODBC configuration is
# restored afterwards. Needs root and the package of `scripts/build.sh package`
# + cpack; without them the test is skipped, except under CI=true, where it fails.
# Usage: package_test.sh <checkout root> <package build directory> <tds-test-server>
set -uo pipefail
root=$1 pkgdir=$2 server=$3
SKIP=77

unavailable() {
  if [ "${CI:-}" = "true" ]; then echo "FAIL: $1" >&2; exit 1; fi
  echo "skipped: $1" >&2; exit $SKIP
}
[ "$(id -u)" -eq 0 ] || unavailable "installing a package needs root"
deb=$(ls "$pkgdir"/tarnell_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || unavailable "no package in $pkgdir (scripts/build.sh package, then cpack -G DEB there)"
command -v lintian >/dev/null || unavailable "lintian is not installed (scripts/setup.sh installs it)"

# One package test at a time on a machine, and dpkg's own lock may be held by
# another installer for a while: wait for both.
exec 9>/tmp/tarnell-package-test.lock
flock -w 600 9 || unavailable "another package test kept its lock for ten minutes"
dpkg_retry() {
  local tries=0
  until dpkg "$@"; do
    tries=$((tries + 1))
    [ "$tries" -lt 30 ] || return 1
    sleep 2
  done
}

dir=$(mktemp -d)
TARNELL_TEST_SERVER_PID=
for f in /etc/odbcinst.ini /etc/odbc.ini; do [ -e "$f" ] && cp -p "$f" "$dir/$(basename "$f").saved"; done
restore() {
  if dpkg-query -W -f='${Status}' tarnell 2>/dev/null | grep -q 'install ok'; then dpkg_retry -r tarnell >/dev/null; fi
  for f in /etc/odbcinst.ini /etc/odbc.ini; do
    if [ -e "$dir/$(basename "$f").saved" ]; then cp -p "$dir/$(basename "$f").saved" "$f"; fi
  done
  if [ -n "$TARNELL_TEST_SERVER_PID" ]; then kill "$TARNELL_TEST_SERVER_PID" 2>/dev/null; wait "$TARNELL_TEST_SERVER_PID" 2>/dev/null; fi
  rm -rf "$dir"
}
trap restore EXIT

status=0
fail() { echo "FAIL: $*"; status=1; }

echo "--- lintian $(basename "$deb")"
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"

if dpkg-query -W -f='${Status}' tarnell 2>/dev/null | grep -q 'install ok'; then
  fail "a tarnell package is installed already; this test will not replace it"; exit 1
fi
echo "--- dpkg -i"
dpkg_retry -i "$deb" || { fail "dpkg -i failed"; exit 1; }
odbcinst -q -d | grep -qx '\[Tarnell\]' || fail "odbcinst -q -d does not list Tarnell after dpkg -i"

. "$root/scripts/test-server.sh" "$server" "$dir/server" || { fail "the test server did not start"; exit 1; }
user=${TARNELL_TEST_USER:-tarnell}
password=${TARNELL_TEST_PASSWORD:-Tarnell-Test-1}
# The installed driver serves the system's unixODBC: only the user data source
# file is private to this test.
unset ODBCSYSINI
export ODBCINI=$dir/odbc.ini
cat >"$ODBCINI" <<INI
[TarnellInstalled]
Driver = Tarnell
Server = 127.0.0.1
Port = $TARNELL_TEST_PORT
Database = tarnell
INI
query() { "$@" 2>&1 <<'SQL'
SELECT 'installed-' + 'driver-answers'
SQL
}
echo "--- isql through the driver by name"
out=$(query isql -v -b -k "DRIVER={Tarnell};Server=127.0.0.1;Port=$TARNELL_TEST_PORT;UID=$user;PWD={$password}")
echo "$out"
grep -q 'installed-driver-answers' <<<"$out" || fail "isql -k with DRIVER={Tarnell} did not run the query"
echo "--- isql through a data source"
out=$(query isql -v -b TarnellInstalled "$user" "$password")
echo "$out"
grep -q 'installed-driver-answers' <<<"$out" || fail "isql through the data source did not run the query"

echo "--- dpkg -r"
dpkg_retry -r tarnell || fail "dpkg -r failed"
if odbcinst -q -d | grep -qx '\[Tarnell\]'; then fail "odbcinst -q -d still lists Tarnell after dpkg -r"; fi
[ ! -e /usr/lib/x86_64-linux-gnu/odbc/libTarnell.so.2 ] || fail "the driver library is still installed after dpkg -r"
[ "$status" -eq 0 ] && echo "package test passed"
exit $status
