#!/usr/bin/env bash
# isql and iusql against a data source of the built driver: the connect must
# fail cleanly with the driver's own diagnostic, and nothing may crash.
# Usage: isql_test.sh <libTarnell.so> <checkout root>
set -uo pipefail
driver=$1 root=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
. "$root/scripts/odbc-env.sh" "$driver" "$dir/ini"

status=0
for host in isql iusql; do
  out=$(echo quit | "$host" -v Tarnell sa secret 2>&1)
  rc=$?
  echo "--- $host (exit $rc)"
  echo "$out"
  if [ "$rc" -ne 1 ]; then echo "FAIL: $host should fail to connect with exit 1"; status=1; fi
  if ! grep -q '\[Norvane\]\[ODBC\]Optional feature not implemented' <<<"$out"; then
    echo "FAIL: $host did not show the driver's diagnostic"; status=1
  fi
  if grep -qE 'AddressSanitizer|runtime error|Segmentation' <<<"$out"; then
    echo "FAIL: $host crashed or the sanitizers reported"; status=1
  fi
done
exit $status
