#!/usr/bin/env bash
# isql and iusql against a data source of the built driver on the bundled
# test server: both must connect, and nothing may crash.
# Usage: isql_test.sh <libTarnell.so> <checkout root> <tds-test-server>
set -uo pipefail
driver=$1 root=$2 server=$3
dir=$(mktemp -d)
TARNELL_TEST_SERVER_PID=
trap 'if [ -n "$TARNELL_TEST_SERVER_PID" ]; then kill "$TARNELL_TEST_SERVER_PID"; wait "$TARNELL_TEST_SERVER_PID"; fi; rm -rf "$dir"' EXIT
. "$root/scripts/test-server.sh" "$server" "$dir/server" --db tarnell=:memory: --db "B$(printf '\xc3\xbc')cher=:memory:" || exit 1
. "$root/scripts/odbc-env.sh" "$driver" "$dir/ini" "$TARNELL_TEST_PORT"

status=0
for host in isql iusql; do
  out=$(echo quit | "$host" -v Tarnell tarnell Tarnell-Test-1 2>&1)
  rc=$?
  echo "--- $host (exit $rc)"
  echo "$out"
  if [ "$rc" -ne 0 ] || ! grep -q 'Connected!' <<<"$out"; then echo "FAIL: $host did not connect"; status=1; fi
  if grep -qE 'AddressSanitizer|runtime error|Segmentation' <<<"$out"; then
    echo "FAIL: $host crashed or the sanitizers reported"; status=1
  fi
done
# `help` lists the tables through the catalog functions, `help <table>` a table's columns.
out=$(printf 'CREATE TABLE isql_listed (n int, label varchar(10))\nhelp\nhelp isql_listed\nquit\n' |
      isql -v -b Tarnell tarnell Tarnell-Test-1 2>&1)
echo "--- isql help"
echo "$out"
if ! grep -qE '\| *tarnell *\| *dbo *\| *isql_listed *\| *TABLE' <<<"$out"; then echo "FAIL: help does not list the table"; status=1; fi
if ! grep -qE '\| *isql_listed *\| *label *\| *12 *\| *varchar' <<<"$out"; then echo "FAIL: help does not list the columns"; status=1; fi
# Text in a UTF-8 terminal: nvarchar Japanese and a varchar "é" of the server's
# Latin1 collation (code page 1252 byte 0xE9) print as UTF-8 (8-bit text is in
# the locale's character set). The values are made from their bytes on the
# server, so nothing but the reading is tested.
japanese=$(printf '\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e') e_acute=$(printf '\xc3\xa9')
out=$(printf 'CREATE TABLE isql_text (n nvarchar(10), v varchar(10))\nINSERT INTO isql_text VALUES (CAST(0xE5652C679E8A AS nvarchar(10)), CAST(0xE9 AS varchar(10)))\nSELECT n, v FROM isql_text\nquit\n' |
      LANG=C.UTF-8 LC_ALL= LC_CTYPE= isql -v -b -d'|' Tarnell tarnell Tarnell-Test-1 2>&1)
echo "--- isql under LANG=C.UTF-8"
echo "$out"
if ! grep -qxF "$japanese|$e_acute" <<<"$out"; then
  echo "FAIL: the text does not print as UTF-8: $(grep -F '|' <<<"$out" | od -An -tx1 | tr -d '\n')"; status=1
fi
# odbc.ini holds text in the locale's character set: a data source whose name
# and database are not ASCII is found and connects to that database.
u_umlaut=$(printf '\xc3\xbc')
printf '\n[B%scherei]\nDriver = Tarnell\nServer = 127.0.0.1\nPort = %s\nDatabase = B%scher\n' \
  "$u_umlaut" "$TARNELL_TEST_PORT" "$u_umlaut" >>"$ODBCINI"
out=$(echo "SELECT DB_NAME()" | LANG=C.UTF-8 LC_ALL= LC_CTYPE= isql -v -b "B${u_umlaut}cherei" tarnell Tarnell-Test-1 2>&1)
echo "--- isql with a data source named in UTF-8"
echo "$out"
if ! grep -qF "B${u_umlaut}cher" <<<"$out"; then echo "FAIL: the data source's database is not the one named"; status=1; fi
# The completed connection string names the password PWD, the keyword unixODBC
# knows as a secret, and carries no other secret: the file data source SAVEFILE
# writes holds none of them. The tunnel and proxy passwords are given in every
# spelling their keywords take, their tunnels off.
secrets="Http Password=http-secret-1;Proxy Password=proxy-secret-2;SSH Password=ssh-secret-3"
for login in "UID=tarnell;PWD=Tarnell-Test-1;$secrets" "User ID=tarnell;Password=Tarnell-Test-1;${secrets,,}"; do
  rm -f "$dir/saved.dsn"
  out=$(echo "SELECT 1" | isql -v -b \
          -k "DRIVER={Tarnell};Server=127.0.0.1;Port=$TARNELL_TEST_PORT;$login;SAVEFILE=$dir/saved.dsn" 2>&1)
  echo "--- isql -k with SAVEFILE and $login"
  echo "$out"
  cat "$dir/saved.dsn" 2>/dev/null
  if ! grep -qx "Data Source=127.0.0.1" "$dir/saved.dsn" 2>/dev/null; then echo "FAIL: no file data source saved"; status=1; fi
  for secret in Tarnell-Test-1 http-secret-1 proxy-secret-2 ssh-secret-3; do
    if grep -q "$secret" "$dir/saved.dsn" 2>/dev/null; then echo "FAIL: the saved file data source holds $secret"; status=1; fi
  done
done
# Binary values print as their hexadecimal digits (isql reads every column as text).
out=$(printf 'SELECT CAST(0x00AB AS varbinary(4)) AS b, CAST(0xFF00 AS varbinary(max)) AS m\nquit\n' |
      isql -v -b -d'|' Tarnell tarnell Tarnell-Test-1 2>&1)
echo "--- isql binary values"
echo "$out"
if ! grep -qxF '00AB|FF00' <<<"$out"; then echo "FAIL: binary values do not print as hexadecimal digits"; status=1; fi
# A wrong password is refused with the server's message.
out=$(echo quit | isql -v Tarnell tarnell wrong-secret 2>&1)
echo "--- isql with a wrong password"
echo "$out"
if ! grep -q "Login failed for user 'tarnell'" <<<"$out"; then echo "FAIL: no login failure shown"; status=1; fi
exit $status
