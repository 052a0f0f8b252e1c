#!/usr/bin/env bash
# The main job: installs what is missing, builds the release flavour, starts
# the bundled test server on loopback and connects to it through unixODBC with
# the example application and with isql (scripts/run-example.sh). Nothing
# outside a temporary directory is touched.
# Usage: main.sh [connection string]   (default "DSN=Tarnell;UID=...;PWD=...")
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
"$root/scripts/run-example.sh" "$root/build/release" "$@"
