#!/usr/bin/env bash
# The main job: installs what is missing, builds the release flavour and runs
# the example application against the driver through unixODBC, with a private
# odbcinst.ini/odbc.ini (nothing outside a temporary directory is touched).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
build="$root/build/release"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
. "$root/scripts/odbc-env.sh" "$build/src/odbc/libTarnell.so" "$dir"
"$build/examples/tarnell_example" "$@"
