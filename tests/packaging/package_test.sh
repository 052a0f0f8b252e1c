#!/usr/bin/env bash
# The Debian package as a user meets it: lintian finds no error in it, `dpkg -i`
# registers the driver with unixODBC, isql connects to the bundled test server
# through the installed driver by name and through a data source, the package's
# version is the one the driver reports, the installed `tarnell_dsn_dialog` opens
# the setup library's dialog through the installer, the installed README's links
# lead to installed files, and `dpkg -r` takes all of it away again. The machine's unixODBC configuration is
# restored afterwards. A tarnell package installed before the test is refused and
# left as it is, with the configuration untouched: the test takes away only what it
# installed (checked by a run of this script while its own package is installed).
# Needs root and the package of `scripts/build.sh package`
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
# another installer for a while: wait for both. A run started by a package test
# holding the lock on descriptor 9 shares it.
lock=/tmp/tarnell-package-test.lock
[ "$(readlink /proc/self/fd/9 2>/dev/null)" = "$lock" ] || exec 9>"$lock"
flock -w 600 9 || unavailable "another package test kept its lock for ten minutes"
installed() { dpkg-query -W -f='${Status}' tarnell 2>/dev/null | grep -q 'install ok'; }
if installed; then
  echo "FAIL: a tarnell package is installed already; this test will not replace it"
  exit 1
fi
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
configuration="/etc/odbcinst.ini /etc/odbc.ini"
# Copies of the configuration files there are, as <name>.<$1> in $dir.
copy_configuration() { for f in $configuration; do if [ -e "$f" ]; then cp -p "$f" "$dir/$(basename "$f").$1"; fi; done; }
copy_configuration saved
ours=  # set once this test runs dpkg -i: from then on there is a package of its own to take away
# The machine as the test found it: its package removed, the configuration files as
# they were (those it made removed).
restore() {
  if [ -n "$ours" ]; then
    if installed; then dpkg_retry -r tarnell >/dev/null; fi
    for f in $configuration; do
      if [ -e "$dir/$(basename "$f").saved" ]; then cp -p "$dir/$(basename "$f").saved" "$f"; else rm -f "$f"; fi
    done
  fi
  if [ -n "$TARNELL_TEST_SERVER_PID" ]; then kill "$TARNELL_TEST_SERVER_PID" 2>/dev/null; wait "$TARNELL_TEST_SERVER_PID" 2>/dev/null; fi
  rm -rf "$dir"
}
trap restore EXIT

status=0
fail() { echo "FAIL: $*"; status=1; }

echo "--- lintian $(basename "$deb")"
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"

echo "--- dpkg -i"
ours=1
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

echo "--- the version"
reported=$(/usr/bin/python3 - "$TARNELL_TEST_PORT" "$user" "$password" <<'PY'
import sys, pyodbc
c = pyodbc.connect("DRIVER={Tarnell};Server=127.0.0.1;Port=%s;UID=%s;PWD={%s}" % tuple(sys.argv[1:]))
major, minor, rest = c.getinfo(pyodbc.SQL_DRIVER_VER).split(".")  # "02.04.0900"
parts = [int(major), int(minor), int(rest[:2]), int(rest[2:])]
while len(parts) > 3 and parts[-1] == 0:
    parts.pop()
print(".".join(map(str, parts)))
PY
)
packed=$(dpkg-query -W -f='${Version}' tarnell)
echo "package $packed, driver $reported"
[ -n "$reported" ] && [ "$packed" = "$reported" ] || fail "the package's version $packed is not the driver's ($reported)"

echo "--- tarnell_dsn_dialog"
dialog=$(command -v tarnell_dsn_dialog) || fail "no tarnell_dsn_dialog on the PATH"
if [ -n "$dialog" ]; then
  # Through the installer and the Setup line of the system's registration.
  printf '[Gone]\nDriver = Tarnell\nServer = somewhere\n' >>"$ODBCINI"
  "$dialog" remove Gone || fail "tarnell_dsn_dialog remove failed"
  grep -qx '\[Gone\]' "$ODBCINI" && fail "tarnell_dsn_dialog remove left the data source"
  grep -qx '\[TarnellInstalled\]' "$ODBCINI" || fail "tarnell_dsn_dialog remove took another data source"
  # Without a display the request fails at once with a message; on Qt's
  # offscreen platform the dialog opens and waits for its user.
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$dialog" add 2>&1)
  rc=$?
  echo "without a display (exit $rc): $out"
  [ "$rc" -eq 1 ] && [ -n "$out" ] || fail "tarnell_dsn_dialog add without a display did not fail with a message"
  QT_QPA_PLATFORM=offscreen timeout 10 "$dialog" add >"$dir/dialog.out" 2>&1
  rc=$?
  echo "offscreen (exit $rc, 124: still open after 10 s): $(cat "$dir/dialog.out")"
  [ "$rc" -eq 124 ] || fail "the dialog did not stay open (exit $rc)"
fi

echo "--- this test again, with a package installed before it"
# It refuses, and the package and the configuration stay as they are.
copy_configuration installed
out=$(bash "$0" "$root" "$pkgdir" "$server" 2>&1)
rc=$?
echo "exit $rc: $out"
[ "$rc" -eq 1 ] && grep -q 'installed already' <<<"$out" || fail "a run with a package installed did not refuse"
installed || fail "a run with a package installed removed the package"
for f in $configuration; do
  if [ -e "$dir/$(basename "$f").installed" ]; then
    cmp -s "$dir/$(basename "$f").installed" "$f" || fail "a run with a package installed changed $f"
  elif [ -e "$f" ]; then
    fail "a run with a package installed made $f"
  fi
done

echo "--- the installed README's links"
docs=/usr/share/doc/tarnell
links=$(grep -oE '\]\([^)#]+\)|`docs/[^`]+`' "$docs/README.md" | sed -E 's/^\]\((.*)\)$/\1/; s/^`(.*)`$/\1/' |
        grep -vE '^[a-z]+:' | sort -u)
[ -n "$links" ] || fail "no links found in the installed README"
for link in $links; do
  [ -e "$docs/$link" ] || fail "the README's link $link leads nowhere under $docs"
done
echo "$(wc -w <<<"$links") links checked"

echo "--- dpkg -r"
dpkg_retry -r tarnell || fail "dpkg -r failed"
[ ! -e /usr/bin/tarnell_dsn_dialog ] || fail "tarnell_dsn_dialog is still installed after dpkg -r"
if odbcinst -q -d | grep -qx '\[Tarnell\]'; then fail "odbcinst -q -d still lists Tarnell after dpkg -r"; fi
[ ! -e /usr/lib/x86_64-linux-gnu/odbc/libTarnell.so.2 ] || fail "the driver library is still installed after dpkg -r"
[ "$status" -eq 0 ] && echo "package test passed"
exit $status
