#!/usr/bin/env bash
# `cmake --install` and its removal as the README gives them: the install manifest
# lists every file the install wrote (the registration template, the change log
# and the manual page among them), the template registers the installed driver
# and setup library with odbcinst, and removing what the manifest lists leaves no
# file behind.
# Usage: install_test.sh <build directory>
set -uo pipefail
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

prefix=$dir/prefix
cmake --install "$build" --prefix "$prefix" >"$dir/install.log" || { cat "$dir/install.log"; echo "FAIL: cmake --install"; exit 1; }
manifest=$build/install_manifest.txt
written=$(find "$prefix" ! -type d | sort)
diff <(sort "$manifest") <(echo "$written") || fail "the manifest (<) and the files installed (>) differ"
for file in share/tarnell/odbcinst.ini share/doc/tarnell/changelog.gz share/man/man1/tarnell_dsn_dialog.1.gz \
            share/doc/tarnell/README.md share/doc/tarnell/docs/keywords.md bin/tarnell_dsn_dialog; do
  grep -qx "$prefix/$file" "$manifest" || fail "the manifest does not list $file"
done
for compressed in share/doc/tarnell/changelog.gz share/man/man1/tarnell_dsn_dialog.1.gz; do
  gzip -t "$prefix/$compressed" || fail "$compressed is no gzip file"
done

# Registered from the template into a private odbcinst.ini, the driver and its
# setup library are the installed files.
mkdir "$dir/ini"
ODBCSYSINI=$dir/ini odbcinst -i -d -f "$prefix/share/tarnell/odbcinst.ini" >/dev/null || fail "odbcinst -i -d"
for key in Driver Setup; do
  file=$(sed -n "s/^$key *= *//p" "$dir/ini/odbcinst.ini")
  case "$file" in
    "$prefix"/*) [ -f "$file" ] || fail "$key names $file, which is not installed" ;;
    *) fail "$key names '$file', outside the prefix" ;;
  esac
done

xargs -d '\n' rm -f <"$manifest"
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || fail "left after the removal by the manifest: $left"
exit $status
