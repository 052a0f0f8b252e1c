#!/usr/bin/env bash
# 8-bit applications write non-ASCII text through the driver's 8-bit entry
# points, in their locale's character set; pyodbc (a wide application) reads
# it back and compares it character by character.
# Usage: ansi_app_test.sh <libTarnell.so> <checkout root> <tds-test-server> <ansi_app>
set -uo pipefail
driver=$1 root=$2 server=$3 app=$4
dir=$(mktemp -d)
TARNELL_TEST_SERVER_PID=
trap 'if [ -n "$TARNELL_TEST_SERVER_PID" ]; then kill "$TARNELL_TEST_SERVER_PID"; wait "$TARNELL_TEST_SERVER_PID"; fi; rm -rf "$dir"' EXIT
. "$root/scripts/test-server.sh" "$server" "$dir/server" --db "tarnell=$dir/tarnell.db" || exit 1
. "$root/scripts/odbc-env.sh" "$driver" "$dir/ini" "$TARNELL_TEST_PORT"

status=0
utf8() { LANG=C.UTF-8 LC_ALL= LC_CTYPE= "$@"; }

# A C program that never calls setlocale: rows 1, 2 and 6, and its own checks.
echo "--- the C program under LANG=C.UTF-8"
utf8 "$app" utf8 Tarnell tarnell Tarnell-Test-1 || status=1

# isql, an 8-bit application: row 3.
out=$(printf "INSERT INTO ansi_text VALUES (3, N'Grüße € 😀', 'café')\nquit\n" |
      utf8 isql -v -b Tarnell tarnell Tarnell-Test-1 2>&1)
rc=$?
echo "--- isql under LANG=C.UTF-8 (exit $rc)"
echo "$out"
if [ "$rc" -ne 0 ]; then echo "FAIL: isql did not insert the row"; status=1; fi
# Text that is not UTF-8 is refused and runs nothing.
out=$(printf "INSERT INTO ansi_text VALUES (98, N'caf\xe9', 'x')\nquit\n" |
      utf8 isql -v -b Tarnell tarnell Tarnell-Test-1 2>&1)
echo "--- isql with Latin-1 bytes under LANG=C.UTF-8"
echo "$out"
# isql asks for ODBC 2, whose name of 22018 is 22005.
if ! grep -q "^\[22005\]" <<<"$out"; then echo "FAIL: isql's statement that is not UTF-8 was not refused"; status=1; fi

# The C program under an ISO-8859-1 locale made here: rows 4 and 5 as Latin-1 bytes.
echo "--- the C program under LANG=de_DE.ISO-8859-1"
mkdir -p "$dir/locale"
if localedef -i de_DE -f ISO-8859-1 "$dir/locale/de_DE.ISO-8859-1" 2>"$dir/localedef.log" ||
   [ -e "$dir/locale/de_DE.ISO-8859-1/LC_CTYPE" ]; then
  LOCPATH=$dir/locale LANG=de_DE.ISO-8859-1 LC_ALL= LC_CTYPE= "$app" latin1 Tarnell tarnell Tarnell-Test-1 || status=1
else
  cat "$dir/localedef.log"
  echo "FAIL: localedef could not make the Latin-1 locale"; status=1
fi

# pyodbc reads every row back through the wide entry points.
echo "--- pyodbc reads the rows back"
/usr/bin/python3 - <<'PY' || status=1
import pyodbc, sys
full = ("Grüße € 😀", "café")
expected = {1: full, 2: full, 3: full, 4: ("Grüße", "café"), 5: ("Grüße", "café"), 6: full}
connection = pyodbc.connect("DSN=Tarnell;UID=tarnell;PWD=Tarnell-Test-1")
rows = {row.id: (row.n, row.v) for row in connection.cursor().execute("SELECT id, n, v FROM ansi_text")}
failed = False
for key, want in expected.items():
    got = rows.get(key)
    if got is None:
        print(f"FAIL: row {key} is missing"); failed = True; continue
    for column, (g, w) in zip("nv", zip(got, want)):
        if g == w: continue
        at = next((i for i, (a, b) in enumerate(zip(g, w)) if a != b), min(len(g), len(w)))
        print(f"FAIL: row {key} column {column} is {g!r}, not {w!r}: character {at} differs "
              f"({[hex(ord(c)) for c in g[at:at + 2]]} for {[hex(ord(c)) for c in w[at:at + 2]]})")
        failed = True
extra = sorted(set(rows) - set(expected))
if extra:
    print(f"FAIL: rows {extra} should not exist"); failed = True
print("pyodbc:", "differences" if failed else f"{len(rows)} rows as written")
sys.exit(1 if failed else 0)
PY
exit $status
